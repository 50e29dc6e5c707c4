/*
 * Sorts text into bare, occupant and raw identities, and gives stored text a lenient entry point
 * that logs and drops what cannot be parsed. parse_jid picks the parser for its target through the
 * parse_as overloads, so how strict it is depends on the target type.
 */
#include "tessarin_core/models/ids.hpp"

#include "base/log.hpp"
#include "tessarin_core/debug_text.hpp"

namespace tessarin_core::models {
namespace {

// The unused tag argument selects the overload, since the text has the same type for every target.
base::Result<xmpp::Jid> parse_as(std::type_identity<xmpp::Jid>, std::string_view text) {
  return xmpp::Jid::parse(text);
}
base::Result<xmpp::BareJid> parse_as(std::type_identity<xmpp::BareJid>, std::string_view text) {
  return xmpp::BareJid::parse(text);
}
base::Result<ChatId> parse_as(std::type_identity<ChatId>, std::string_view text) {
  return ChatId::from_str(text);
}
base::Result<MessageSender> parse_as(std::type_identity<MessageSender>, std::string_view text) {
  return MessageSender::from_str(text);
}

}  // namespace

base::Result<ChatId> ChatId::from_str(std::string_view text) {
  auto jid = xmpp::Jid::parse(text);
  if (!jid) return jid.error();
  if (jid->is_full()) return ChatId{*jid->to_full()};
  return ChatId{jid->to_bare()};
}

const xmpp::Jid& ChatId::as_jid() const {
  // The explicit return type gives both alternatives one common reference type, which std::visit
  // requires, and avoids a copy.
  return std::visit([](const auto& j) -> const xmpp::Jid& { return j; }, jid);
}

std::string ChatId::debug_string() const {
  return (bare() ? "Bare(" : "Occupant(") + str() + ")";
}

base::Result<MessageSender> MessageSender::from_str(std::string_view text) {
  // Has to come first, or the empty text would be kept as Raw by the failed parse below.
  if (text.empty()) return base::fail("empty sender");
  auto jid = xmpp::Jid::parse(text);
  if (!jid) return MessageSender{Raw{std::string(text)}};
  // The resource is tested before the node, so "conf.example/res" is an occupant although it has
  // no node. A lone domain reaches the last line and keeps its original spelling.
  if (jid->is_full()) return MessageSender{*jid->to_full()};
  if (jid->has_node()) return MessageSender{jid->to_bare()};
  return MessageSender{Raw{std::string(text)}};
}

const std::string& MessageSender::str() const {
  if (const auto* r = raw()) return r->text;
  if (const auto* b = bare()) return b->str();
  return occupant()->str();
}

std::optional<std::string> MessageSender::nick() const {
  if (const auto* r = raw()) return r->text;
  if (const auto* o = occupant()) return std::string(o->resource());
  return std::nullopt;
}

std::string MessageSender::short_name() const {
  if (const auto* b = bare()) return std::string(b->has_node() ? b->node() : b->str());
  // nick() is empty only for a bare JID, which has been handled above, so the dereference holds.
  return *nick();
}

template <class T>
std::optional<T> parse_jid(std::string_view text) {
  // Returns before the parse so that an absent value does not log a warning.
  if (text.empty()) return std::nullopt;
  auto parsed = parse_as(std::type_identity<T>{}, text);
  if (!parsed) {
    base::log::warn(kLogTarget, "dropping malformed jid {}", debug_text::quote(text));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The template body is visible only here, so a new target needs a parse_as overload, an
// instantiation here and its extern declaration in the header.
template std::optional<xmpp::Jid> parse_jid<xmpp::Jid>(std::string_view);
template std::optional<xmpp::BareJid> parse_jid<xmpp::BareJid>(std::string_view);
template std::optional<ChatId> parse_jid<ChatId>(std::string_view);
template std::optional<MessageSender> parse_jid<MessageSender>(std::string_view);

}  // namespace tessarin_core::models
