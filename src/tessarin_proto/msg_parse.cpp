/*
 * Works out the conversation, sender, direction and ids of a received stanza, and takes the group
 * message out of a mention notification. Addresses are read through one helper that turns an
 * absent or malformed JID into none, so callers have a single kind of absence to handle. The
 * identity and id functions treat group messages apart, because there the resource is a nick and
 * the ids come from the room instead of the own account. No state is kept between calls; what
 * depends on the account arrives as arguments.
 */
#include "tessarin_proto/msg_parse.hpp"

#include "tessarin_core/models.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"

namespace tessarin_proto::msg_parse {

namespace {

using tessarin_core::models::ChatId;

constexpr std::string_view kMentionsNs = "urn:xmpp:mmn:0";

std::string_view bare_part(std::string_view jid) {
  // Without a "/" find gives npos, and substr then returns the whole text.
  return jid.substr(0, jid.find('/'));
}

// The text between the first "/" and the next one (or the end); empty without "/".
std::string_view first_resource_segment(std::string_view jid) {
  const auto slash = jid.find('/');
  if (slash == std::string_view::npos) return {};
  const auto rest = jid.substr(slash + 1);
  return rest.substr(0, rest.find('/'));
}

std::optional<xmpp::Jid> jid_attr(const xmpp::Element& stanza, std::string_view name) {
  auto text = stanza.attr(name);
  if (!text) return std::nullopt;
  auto jid = xmpp::Jid::parse(*text);
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

std::optional<ChatId> bare_chat(const std::optional<xmpp::Jid>& jid) {
  if (!jid) return std::nullopt;
  return ChatId{jid->to_bare()};
}

}  // namespace

std::optional<xmpp::Jid> from_jid(const xmpp::Element& message) {
  return jid_attr(message, "from");
}

std::optional<xmpp::Jid> to_jid(const xmpp::Element& message) {
  return jid_attr(message, "to");
}

MessageIdentity message_identity(const xmpp::Element& message, const IdentityContext& context) {
  const auto from = from_jid(message);
  // Kept in a local because the nick and the bare part below are views into it.
  const std::string from_text = from ? from->str() : std::string();
  const bool sent_carbon = context.provenance == MessageProvenance::CarbonSent;
  MessageIdentity out;

  if (xmpp::message_type(message) == xmpp::MessageType::Groupchat) {
    const auto nick = first_resource_segment(from_text);
    out.sender = std::string(nick.empty() ? bare_part(from_text) : nick);
    out.sender_name = out.sender.substr(0, out.sender.find('@'));
    // The check for an empty own nick matters when the room itself writes: its nick is empty too,
    // and the two would otherwise compare equal and make the message outgoing.
    out.outgoing = sent_carbon || (!context.own_room_nick.empty() && context.own_room_nick == nick);
    out.chat = bare_chat(from);
    return out;
  }

  out.outgoing = sent_carbon || bare_part(from_text) == context.own_bare_jid;
  if (context.chat_hint) {
    out.chat = *context.chat_hint;
  } else {
    // An outgoing message carries the own address in `from`, so the other party is found in `to`.
    out.chat = bare_chat(out.outgoing ? to_jid(message) : from);
  }
  if (out.outgoing) {
    out.sender = std::string(context.own_bare_jid);
  } else if (out.chat) {
    out.sender = out.chat->str();
  }
  const std::string_view sender = out.sender;
  out.sender_name =
      std::string(sender.find('/') != std::string_view::npos ? first_resource_segment(sender)
                                                             : sender.substr(0, sender.find('@')));
  return out;
}

MessageIds extract_ids(const xmpp::Element& message, std::string_view own_bare_jid) {
  std::optional<std::string> room;
  if (xmpp::message_type(message) == xmpp::MessageType::Groupchat) {
    if (auto from = from_jid(message)) room = from->to_bare().str();
  }
  MessageIds ids;
  bool chosen = false;
  for (const auto& child : message.children()) {
    if (auto stanza_id = xmpp::xep::sid::StanzaId::parse(child)) {
      if (stanza_id->id.empty()) continue;
      // Only the archive itself names itself in `by`, as a bare JID; a resource marks an id
      // that some other party wrote (a server strips only the ids that name it exactly).
      const std::string& by = stanza_id->by.str();
      if (room) {
        // A room's archive: the last id the room gave wins.
        if (by == *room) ids.stanza_id = std::move(stanza_id->id);
      } else if (!chosen && !own_bare_jid.empty() && by == own_bare_jid) {
        ids.stanza_id = std::move(stanza_id->id);
        chosen = true;
      }
    } else if (auto origin = xmpp::xep::sid::OriginId::parse(child)) {
      // An empty origin id leaves the field empty, so a later non-empty one can still fill it.
      if (ids.origin_id.empty()) ids.origin_id = std::move(origin->id);
    }
  }
  return ids;
}

std::optional<MentionForward> unwrap_mention_forward(const xmpp::Element& message) {
  const auto from = from_jid(message);
  if (!from) return std::nullopt;
  const auto room = bare_part(from->str());
  const xmpp::Element* mentions = message.child("mentions", kMentionsNs);
  if (!mentions) return std::nullopt;
  const xmpp::Element* forwarded = mentions->child("forwarded", xmpp::xep::forwarding::kNs);
  if (!forwarded) return std::nullopt;
  auto parsed = xmpp::xep::forwarding::Forwarded::parse(*forwarded);
  if (!parsed) return std::nullopt;
  const auto& inner = parsed->message;
  const auto text_of = [](const std::optional<xmpp::Jid>& jid) {
    return jid ? jid->str() : std::string();
  };
  // A missing inner address becomes empty text, which cannot equal the room, so it is refused like
  // a foreign one.
  if (xmpp::message_type(inner) != xmpp::MessageType::Groupchat ||
      bare_part(text_of(from_jid(inner))) != room || bare_part(text_of(to_jid(inner))) != room) {
    return std::nullopt;
  }
  return MentionForward{std::move(parsed->message), std::move(parsed->delay)};
}

}  // namespace tessarin_proto::msg_parse
