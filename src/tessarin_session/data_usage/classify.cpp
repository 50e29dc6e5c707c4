/*
 * Sorts a stanza into a category and an operation and finds the peer it was exchanged with.
 * classify_stanza chooses the path by the kind of stanza: IQs run through a table of payload
 * tests, presences are judged by their type and group-chat payloads, and messages go to
 * detail::classify_message. For IQs and presences, peer_of normalises the two addresses and
 * peer_from_addresses chooses between them.
 */
#include "tessarin_session/data_usage/classify.hpp"

#include <array>
#include <utility>

#include "tessarin_session/data_usage/recognise.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0030_disco.hpp"
#include "xmpp/xep/0402_bookmarks.hpp"

namespace tessarin_session::data_usage {
namespace {

constexpr std::string_view kDiscoItemsNs = "http://jabber.org/protocol/disco#items";
constexpr std::string_view kVcardNs = "vcard-temp";

// Without a slash, find returns npos and substr keeps the whole address. The result points into
// `address` and must not outlive it.
std::string_view bare_form(std::string_view address) {
  return address.substr(0, address.find('/'));
}

// The normalised text of a parsed address; nothing for an absent or invalid one.
std::optional<std::string> address_text(base::Result<std::optional<xmpp::Jid>> parsed) {
  if (!parsed || !*parsed) return std::nullopt;
  return (*parsed)->str();
}

// The IQ's payload: its first child element; for an error, the first beside the error.
const xmpp::Element* iq_payload(const xmpp::Element& iq, xmpp::IqType type) {
  for (const xmpp::Element& child : iq.children()) {
    // An error reply may repeat the request beside the error, and skipping the error element lets
    // the reply be classed by what was asked. With the error alone there is no payload, and the IQ
    // stays under "iq_errors".
    if (type == xmpp::IqType::Error && child.is("error", iq.ns())) continue;
    return &child;
  }
  return nullptr;
}

struct IqRow {
  // A plain function pointer suffices because the lambdas in the table capture nothing, and it
  // lets the table be constexpr.
  bool (*test)(const xmpp::Element& payload);
  std::string_view category;
  std::string_view operation;
};

// The first row whose test holds for the payload decides.
constexpr std::array kIqRows{
    IqRow{[](const xmpp::Element& p) { return parses_as(Recognised::ArchiveQuery, p); }, "history",
          "archive_queries"},
    IqRow{[](const xmpp::Element& p) { return parses_as(Recognised::ArchivePageEnd, p); },
          "history", "archive_paging"},
    IqRow{[](const xmpp::Element& p) { return parses_as(Recognised::RosterQuery, p); },
          "contacts_discovery", "roster"},
    IqRow{[](const xmpp::Element& p) { return parses_as(Recognised::Ping, p); }, "control",
          "pings"},
    IqRow{[](const xmpp::Element& p) { return has_namespace(p, xmpp::xep::disco::kInfoNs); },
          "contacts_discovery", "disco_info"},
    IqRow{[](const xmpp::Element& p) { return has_namespace(p, kDiscoItemsNs); },
          "contacts_discovery", "disco_items"},
    IqRow{[](const xmpp::Element& p) { return has_namespace(p, xmpp::xep::bookmarks::kNs); },
          "contacts_discovery", "bookmarks"},
    IqRow{[](const xmpp::Element& p) {
            // This row stands before the one for bundles, so a payload that passes both tests
            // counts under "device_lists".
            return parses_as(Recognised::LegacyDeviceList, p) || has_attr_containing(p, "devices");
          },
          "encryption", "device_lists"},
    IqRow{[](const xmpp::Element& p) {
            return parses_as(Recognised::LegacyBundle, p) || has_attr_containing(p, "bundles");
          },
          "encryption", "key_bundles"},
    IqRow{[](const xmpp::Element& p) { return has_namespace(p, kVcardNs); }, "media", "avatars"},
};

Classification classify_iq(const xmpp::Element& iq, std::string_view account) {
  // A malformed type counts as a request.
  const xmpp::IqType type = xmpp::iq_type(iq).value_or(xmpp::IqType::Get);
  // These values stand when the IQ has no payload or no row matches. A matching row replaces both,
  // so a result that carries a roster counts as "roster" and not as "iq_results".
  std::string_view category = "control";
  std::string_view operation = type == xmpp::IqType::Result  ? "iq_results"
                               : type == xmpp::IqType::Error ? "iq_errors"
                                                             : "iq_requests";
  if (const xmpp::Element* payload = iq_payload(iq, type)) {
    for (const IqRow& row : kIqRows) {
      if (row.test(*payload)) {
        category = row.category;
        operation = row.operation;
        break;
      }
    }
  }
  // Depends on the final category and so has to follow the table lookup. A ping to y.org gets the
  // peer kind "service", while an archive query to the same address gets "contact".
  const bool service = category == "control" || category == "contacts_discovery";
  return {std::string(category), std::string(operation),
          detail::peer_of(iq, account, false, service)};
}

// The presence's payloads: its children other than show, status and priority.
bool is_presence_payload(const xmpp::Element& child, std::string_view stanza_ns) {
  // An element of another namespace is a payload even if it is named "show" or "status", so the
  // namespace is tested before the name.
  if (child.ns() != stanza_ns) return true;
  return child.name() != "show" && child.name() != "status" && child.name() != "priority";
}

Classification classify_presence(const xmpp::Element& presence, std::string_view account,
                                 bool outgoing) {
  bool room = false;
  for (const xmpp::Element& child : presence.children()) {
    if (!is_presence_payload(child, presence.ns())) continue;
    if (parses_as(Recognised::GroupChatJoin, child) ||
        parses_as(Recognised::GroupChatUser, child)) {
      room = true;
      break;
    }
  }
  using xmpp::PresenceType;
  const std::optional<PresenceType> type = xmpp::presence_type(presence);
  // The order of the tests sets the priority: a subscription type wins over a group-chat payload.
  // With such a payload, an outgoing presence or an unavailable one counts as "room_join_leave",
  // and any other incoming one as "room_presence".
  std::string_view operation = "contact_availability";
  if (type == PresenceType::Subscribe || type == PresenceType::Subscribed ||
      type == PresenceType::Unsubscribe || type == PresenceType::Unsubscribed) {
    operation = "subscriptions";
  } else if (room && (type == PresenceType::Unavailable || outgoing)) {
    operation = "room_join_leave";
  } else if (room) {
    operation = "room_presence";
  }
  return {"presence_rooms", std::string(operation),
          detail::peer_of(presence, account, room, false)};
}

}  // namespace

std::optional<Classification> classify_stanza(const xmpp::Element& stanza, std::string_view account,
                                              bool outgoing) {
  const std::optional<xmpp::StanzaKind> kind = xmpp::stanza_kind(stanza);
  // An element that is no stanza has no classification, and the actor then records nothing for it.
  if (!kind) return std::nullopt;
  switch (*kind) {
    case xmpp::StanzaKind::Iq:
      return classify_iq(stanza, account);
    case xmpp::StanzaKind::Presence:
      return classify_presence(stanza, account, outgoing);
    case xmpp::StanzaKind::Message:
      return detail::classify_message(stanza, account);
  }
  return std::nullopt;
}

Peer peer_from_addresses(std::optional<std::string_view> from, std::optional<std::string_view> to,
                         std::string_view account, bool room, bool service) {
  const std::string_view own = bare_form(account);
  std::string_view candidate;
  if (from && !bare_form(*from).empty() && bare_form(*from) != own) {
    candidate = bare_form(*from);
  } else if (!to || bare_form(*to).empty() || bare_form(*to) == own) {
    return {"", "unattributed"};
  } else {
    candidate = bare_form(*to);
  }
  // `room` outranks `service`, and an address with '@' is never a service.
  std::string kind = room                                                       ? "room"
                     : service && candidate.find('@') == std::string_view::npos ? "service"
                                                                                : "contact";
  return {std::string(candidate), std::move(kind)};
}

namespace detail {

Peer peer_of(const xmpp::Element& stanza, std::string_view account, bool room, bool service) {
  // These strings must stay alive through the call below, since the views passed to it point into
  // them; the returned Peer holds its own copy.
  const std::optional<std::string> from = address_text(xmpp::stanza_from(stanza));
  const std::optional<std::string> to = address_text(xmpp::stanza_to(stanza));
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return *text;
  };
  return peer_from_addresses(view(from), view(to), account, room, service);
}

}  // namespace detail

}  // namespace tessarin_session::data_usage
