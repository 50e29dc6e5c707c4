/*
 * Turns an incoming IQ element into the effects it should have: replies to send, roster changes
 * and blocklist changes. ParsedIq::from picks a form by the stanza type and reads the payload into
 * it, then ParsedIq::handle passes that form to its handler, which fills an InboundOutcome. Gets
 * are answered whoever sends them, as long as there is an address to answer to, while sets and
 * results must pass origin::is_own_bare before they put anything into the outcome. A payload that
 * does not parse is no failure of the call: it ends up as Unsupported or as an absent roster.
 */
#include "tessarin_proto/engine/inbound/iq.hpp"

#include <array>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0030_disco.hpp"
#include "xmpp/xep/0191_blocking.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace tessarin_proto::engine::inbound::iq {

namespace {

namespace disco = xmpp::xep::disco;
namespace blocking = xmpp::xep::blocking;

// The size is written out and must grow with the list: were it larger than the number of entries,
// the rest would be empty strings and one of them would be advertised as a feature. A name ending
// in +notify asks a PEP service to send the events of that node.
constexpr std::array<std::string_view, 36> kFeatures{
    disco::kInfoNs,
    "urn:xmpp:receipts",
    "http://jabber.org/protocol/chatstates",
    "urn:xmpp:carbons:2",
    "urn:xmpp:message-correct:0",
    "urn:xmpp:reply:0",
    "urn:xmpp:fallback:0",
    "urn:xmpp:reactions:0",
    "urn:xmpp:reference:0",
    "urn:xmpp:mentions:0",
    "urn:xmpp:message-attaching:1",
    "urn:xmpp:live-location:0",
    "urn:xmpp:langtrans",
    "urn:xmpp:message-retract:1",
    "urn:xmpp:fasten:0",
    "urn:xmpp:hints",
    "urn:xmpp:delay",
    "urn:xmpp:sid:0",
    "urn:xmpp:mam:2",
    "urn:xmpp:chat-markers:0",
    "urn:xmpp:mds:displayed:0",
    "urn:xmpp:mds:displayed:0+notify",
    "urn:xmpp:avatar:metadata+notify",
    "urn:xmpp:vcard4+notify",
    "urn:xmpp:bookmarks:1+notify",
    "urn:xmpp:pubsub:subscription+notify",
    "http://jabber.org/protocol/geoloc",
    "http://jabber.org/protocol/geoloc+notify",
    "urn:xmpp:pte:0",
    "eu.siacs.conversations.axolotl.devicelist+notify",
    "urn:xmpp:omemo:2:devices+notify",
    xmpp::xep::ping::kNs,
    "urn:xmpp:idle:1",
    "jabber:x:conference",
    "http://jabber.org/protocol/rosterx",
    "urn:xmpp:ssn",
};
// Kept out of kFeatures because it is advertised conditionally; client_features adds it.
constexpr std::string_view kAttentionFeature = "urn:xmpp:attention:0";

// A payload with the right name and namespace that does not read is unsupported, with a
// warning naming what it was taken for.
template <class T>
std::optional<T> matched_payload(base::Result<T> parsed, std::string_view type) {
  if (parsed) return std::move(*parsed);
  base::log::warn(kLogTarget, "{} payload matched but failed to parse: {}", type,
                  parsed.error().to_string());
  return std::nullopt;
}

std::string describe_from(const std::optional<xmpp::Jid>& from) {
  return from ? "Some(\"" + from->str() + "\")" : "None";
}

// Callers must have checked that the sender is present, as its address becomes the reply's "to".
// The id has to be the request's own, since the requester matches the answer by it.
xmpp::Element iq_to(xmpp::IqType type, const std::string& id, const xmpp::Jid& to) {
  return xmpp::make_iq(type, id).set_attr("to", to.str());
}

// Keeps the order and the resources, unlike roster_item_from. An empty list stays empty, which
// matters for Unblock, where it means everyone.
std::vector<std::string> jid_texts(const std::vector<xmpp::Jid>& jids) {
  std::vector<std::string> out;
  out.reserve(jids.size());
  for (const auto& jid : jids) out.push_back(jid.str());
  return out;
}

// A disco query decides the result even when it is malformed: the ping check is then skipped and
// GetIq::handle answers with the error.
std::variant<GetIq::Ping, GetIq::DiscoInfo, Unsupported> parse_get(const xmpp::Element& iq) {
  if (const auto* query = iq.child("query", disco::kInfoNs)) {
    if (auto info = matched_payload(disco::DiscoInfo::parse(*query), "DiscoInfoQuery")) {
      return GetIq::DiscoInfo{std::move(info->node)};
    }
    return Unsupported{};
  }
  if (xmpp::xep::ping::is_ping(iq)) return GetIq::Ping{};
  return Unsupported{};
}

std::variant<SetIq::Block, SetIq::Unblock, xmpp::roster::Roster, Unsupported> parse_set(
    const xmpp::Element& iq) {
  if (const auto* block = iq.child("block", blocking::kNs)) {
    if (auto list = matched_payload(blocking::parse_items(*block, "block"), "Block")) {
      return SetIq::Block{std::move(list->items)};
    }
    return Unsupported{};
  }
  if (const auto* unblock = iq.child("unblock", blocking::kNs)) {
    if (auto list = matched_payload(blocking::parse_items(*unblock, "unblock"), "Unblock")) {
      return SetIq::Unblock{std::move(list->items)};
    }
    return Unsupported{};
  }
  // An unreadable roster falls through to the final return, so it is dropped whole, not applied in
  // part.
  if (const auto* query = iq.child("query", xmpp::roster::kNs)) {
    if (auto roster = matched_payload(xmpp::roster::Roster::parse(*query), "Roster")) {
      return std::move(*roster);
    }
  }
  return Unsupported{};
}

// Gives nullopt both without a roster query and for one that does not parse, here without a
// warning. A query with no items is different: it parses to an empty roster, which
// ResultIq::handle takes as a replacement.
std::optional<xmpp::roster::Roster> parse_result(const xmpp::Element& iq) {
  const auto* query = iq.child("query", xmpp::roster::kNs);
  if (!query) return std::nullopt;
  auto roster = xmpp::roster::Roster::parse(*query);
  return roster ? std::optional(std::move(*roster)) : std::nullopt;
}

}  // namespace

tessarin_data::db::roster::RosterItem roster_item_from(const xmpp::roster::Item& item) {
  return {.jid = item.jid.to_bare().str(),
          .name = item.name.value_or(""),
          .groups = item.groups,
          .ask = item.ask_subscribe,
          .subscription = item.subscription};
}

std::set<std::string> client_features() {
  std::set<std::string> features(kFeatures.begin(), kFeatures.end());
  // Read at every call, so a changed setting shows in the next disco answer.
  if (tessarin_core::settings::attention_enabled()) features.emplace(kAttentionFeature);
  return features;
}

disco::DiscoInfo client_disco_info() {
  // Held in a local because begin and end below must come from the same set; two calls would give
  // iterators into different ones.
  auto features = client_features();
  return disco::DiscoInfo{
      .node = std::nullopt,
      .identities = {{"client", "phone", "Tessarin", "en"}},
      .features = {features.begin(), features.end()},
  };
}

InboundOutcome GetIq::handle() const {
  InboundOutcome outcome;
  if (!from) return outcome;
  if (std::holds_alternative<Ping>(request)) {
    outcome.replies.push_back(iq_to(xmpp::IqType::Result, id, *from));
  } else if (const auto* query = std::get_if<DiscoInfo>(&request)) {
    base::log::debug(kLogTarget, "Answering disco#info from {} (node={})", from->str(),
                     query->node ? "Some(\"" + *query->node + "\")" : "None");
    auto answer = client_disco_info();
    // The features do not depend on the node asked for; it is echoed so that the answer names what
    // was queried, and stays absent if the request had none.
    answer.node = query->node;
    outcome.replies.push_back(iq_to(xmpp::IqType::Result, id, *from).append(answer.to_element()));
  } else {
    xmpp::StanzaError error{.type = xmpp::ErrorType::Cancel,
                            .condition = xmpp::StanzaErrorCondition::ServiceUnavailable,
                            .texts = {{"en", "Requested feature is not supported"}}};
    outcome.replies.push_back(iq_to(xmpp::IqType::Error, id, *from).append(error.to_element()));
  }
  return outcome;
}

InboundOutcome SetIq::handle(std::string_view own_bare_jid) const {
  InboundOutcome outcome;
  // Must come first: past this point the request is a block, an unblock or a roster, which the log
  // wording and the final std::get rely on.
  if (std::holds_alternative<Unsupported>(request)) return outcome;
  // Checked before the outcome is touched, so a refused push leaves no update and no reply.
  if (!origin::is_own_bare(from, own_bare_jid)) {
    std::string_view kind =
        std::holds_alternative<xmpp::roster::Roster>(request) ? "roster" : "blocklist";
    base::log::warn(kLogTarget, "ignoring {} push with untrusted from={}", kind,
                    describe_from(from));
    return outcome;
  }
  if (const auto* block = std::get_if<Block>(&request)) {
    outcome.blocking_updates.push_back({BlockingUpdate::Kind::Block, jid_texts(block->jids)});
  } else if (const auto* unblock = std::get_if<Unblock>(&request)) {
    outcome.blocking_updates.push_back({BlockingUpdate::Kind::Unblock, jid_texts(unblock->jids)});
  } else {
    const auto& roster = std::get<xmpp::roster::Roster>(request);
    for (const auto& item : roster.items) outcome.roster_updates.push_back(roster_item_from(item));
    outcome.roster_version = roster.ver;
  }
  // A push without a sender address is still applied, but there is no address for iq_to to answer.
  if (from) outcome.replies.push_back(iq_to(xmpp::IqType::Result, id, *from));
  return outcome;
}

InboundOutcome ResultIq::handle(std::string_view own_bare_jid) const {
  InboundOutcome outcome;
  if (!roster) return outcome;
  if (!origin::is_own_bare(from, own_bare_jid)) {
    base::log::warn(kLogTarget, "ignoring roster result with untrusted from={}",
                    describe_from(from));
    return outcome;
  }
  // Engages the optional even when the roster has no items, so that an empty roster stays distinct
  // from no roster result at all.
  auto& items = outcome.roster_replace.emplace();
  for (const auto& item : roster->items) items.push_back(roster_item_from(item));
  outcome.roster_version = roster->ver;
  return outcome;
}

ParsedIq ParsedIq::from(const xmpp::Element& iq) {
  auto type = xmpp::iq_type(iq);
  auto from = xmpp::stanza_from(iq);
  // A missing sender is not a failure here: it comes through as an empty optional inside a good
  // result, and the handlers decide what that means. Errors stop here, so an error is not answered
  // with another one.
  if (!type || !from || *type == xmpp::IqType::Error) return {};
  std::string id(iq.attr("id").value_or(""));
  switch (*type) {
    case xmpp::IqType::Get:
      return {GetIq{std::move(id), std::move(*from), parse_get(iq)}};
    case xmpp::IqType::Set:
      return {SetIq{std::move(id), std::move(*from), parse_set(iq)}};
    case xmpp::IqType::Result:
      return {ResultIq{std::move(*from), parse_result(iq)}};
    // Already returned above; listed so that the switch names this type too.
    case xmpp::IqType::Error:
      break;
  }
  return {};
}

InboundOutcome ParsedIq::handle(std::string_view own_bare_jid) const {
  if (const auto* get = std::get_if<GetIq>(&value)) return get->handle();
  if (const auto* set = std::get_if<SetIq>(&value)) return set->handle(own_bare_jid);
  if (const auto* result = std::get_if<ResultIq>(&value)) return result->handle(own_bare_jid);
  return {};
}

}  // namespace tessarin_proto::engine::inbound::iq
