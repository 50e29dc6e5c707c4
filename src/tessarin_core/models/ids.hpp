#pragma once

// Identifiers of chats and senders, and the lenient way stored text becomes JIDs.
// Part of tessarin_core::models (include "tessarin_core/models.hpp").

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::models {

// The log target of this module.
inline constexpr std::string_view kLogTarget = "tessarin_core::models";

// The id of one chat: a bare JID (a contact or a room), or a full JID (a private chat with a
// room occupant, whose nickname is the resource).
struct ChatId {
  std::variant<xmpp::BareJid, xmpp::FullJid> jid;

  // Parses any JID: one with a resource gives an occupant id, one without a bare id.
  static base::Result<ChatId> from_str(std::string_view text);

  const xmpp::BareJid* bare() const { return std::get_if<xmpp::BareJid>(&jid); }
  const xmpp::FullJid* occupant() const { return std::get_if<xmpp::FullJid>(&jid); }
  const xmpp::Jid& as_jid() const;
  // The text form: the normalised JID text.
  const std::string& str() const { return as_jid().str(); }
  // "Bare(jid)" or "Occupant(jid)".
  std::string debug_string() const;

  friend bool operator==(const ChatId&, const ChatId&) = default;
  friend std::strong_ordering operator<=>(const ChatId&, const ChatId&) = default;
};

// Who sent a message: a bare JID, a text that is no JID (or only a domain), or a room
// occupant's full JID. A message without sender holds no MessageSender at all.
struct MessageSender {
  struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
    friend std::strong_ordering operator<=>(const Raw&, const Raw&) = default;
  };

  std::variant<xmpp::BareJid, Raw, xmpp::FullJid> value;

  // Fails only for the empty text: text that is not a JID, or only a domain, is kept raw.
  static base::Result<MessageSender> from_str(std::string_view text);

  const xmpp::BareJid* bare() const { return std::get_if<xmpp::BareJid>(&value); }
  const Raw* raw() const { return std::get_if<Raw>(&value); }
  const xmpp::FullJid* occupant() const { return std::get_if<xmpp::FullJid>(&value); }
  // The normalised JID text, or the raw text unchanged.
  const std::string& str() const;
  // None for a bare JID; the raw text; an occupant's resource.
  std::optional<std::string> nick() const;
  // A bare JID's node (the whole JID when it has none); the raw text; an occupant's resource.
  std::string short_name() const;

  friend bool operator==(const MessageSender&, const MessageSender&) = default;
};

// Turns stored or user-given text into a JID-bearing value: the empty text gives none
// silently; text that the target's parse rejects gives none and logs the warning
// "dropping malformed jid" with the quoted input. Instances: xmpp::Jid, xmpp::BareJid, ChatId,
// MessageSender.
template <class T>
std::optional<T> parse_jid(std::string_view text);

extern template std::optional<xmpp::Jid> parse_jid<xmpp::Jid>(std::string_view);
extern template std::optional<xmpp::BareJid> parse_jid<xmpp::BareJid>(std::string_view);
extern template std::optional<ChatId> parse_jid<ChatId>(std::string_view);
extern template std::optional<MessageSender> parse_jid<MessageSender>(std::string_view);

}  // namespace tessarin_core::models

template <>
struct std::hash<tessarin_core::models::ChatId> {
  std::size_t operator()(const tessarin_core::models::ChatId& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
