/*
 * Live messages are checked for an attention request and a chat state while the stanza is still
 * whole, then handed to the classifier, and both results are appended to its outcome. Archived
 * messages skip the two checks: they pass through carbon unwrapping and go straight to
 * route_classified_message, marked as coming from the archive. Each check gives up with nullopt at
 * the first condition that fails and relies on msg_parse::message_identity for chat, sender and
 * direction.
 */
#include "tessarin_proto/engine/inbound/message_live.hpp"

#include <chrono>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_classify.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0085_chat_state_notifications.hpp"
#include "xmpp/xep/0224_attention.hpp"

namespace tessarin_proto::engine::inbound::message {

namespace {

namespace chat_states = xmpp::xep::chat_states;
using xmpp::Element;

// The latest of the wrapper's delay and the message's own delays.
std::optional<std::int64_t> latest_delay(const Element& message,
                                         const MessageRouteContext& context) {
  std::optional<std::int64_t> stamp;
  // The wrapper's stamp is the starting value and a later one replaces it: a wrapper at 0 and an
  // own delay of 100 give 100. With no delay at all the result is nullopt, which check_attention
  // treats as current.
  if (context.forward_delay) stamp = context.forward_delay->stamp;
  for (const auto& child : message.children()) {
    if (auto delay = xmpp::xep::delay::Delay::parse(child)) {
      if (!stamp || delay->stamp > *stamp) stamp = delay->stamp;
    }
  }
  return stamp;
}

std::optional<AttentionRef> check_attention(const Element& message,
                                            const MessageRouteContext& context) {
  namespace attention = xmpp::xep::attention;
  if (!message.has_child(attention::kElement, attention::kNs)) return std::nullopt;
  const std::string sender(message.attr("from").value_or("<unknown>"));
  const auto type = xmpp::message_type(message);
  // An error can echo the stanza it answers, attention element included, so it must not count as a
  // request.
  if (type == xmpp::MessageType::Error) return std::nullopt;
  if (type == xmpp::MessageType::Groupchat) {
    base::log::warn(kLogTarget, "attention from {} ignored because it is a groupchat message",
                    sender);
    return std::nullopt;
  }
  if (auto stamp = latest_delay(message, context)) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t age = now - *stamp;
    const auto limit = tessarin_core::settings::attention_max_delay_secs().value_or(60);
    // The sign test has to come before the cast: an age of -5, from a sender whose clock runs
    // ahead, would otherwise turn into a huge unsigned number and be dropped. The comparison is
    // strict, so with a limit of 60 an age of 60 passes and 61 does not.
    if (age > 0 && static_cast<std::uint64_t>(age) > limit) {
      base::log::warn(
          kLogTarget, "attention from {} ignored because it is delayed by {}s in {} mode", sender,
          age, tessarin_core::settings::to_word(tessarin_core::settings::connectivity_mode()));
      return std::nullopt;
    }
  }
  auto identity = msg_parse::message_identity(message, context.identity());
  // Tested before the direction, because the log line and the result below both dereference the
  // chat.
  if (!identity.chat) {
    base::log::warn(kLogTarget,
                    "attention from {} ignored because its chat could not be identified", sender);
    return std::nullopt;
  }
  if (identity.outgoing) {
    base::log::warn(kLogTarget, "attention for {} ignored because it is outgoing",
                    identity.chat->str());
    return std::nullopt;
  }
  return AttentionRef{identity.chat->str(), std::move(identity.sender),
                      std::move(identity.sender_name), extract_body(message)};
}

events::ChatState event_state(chat_states::ChatState state) {
  switch (state) {
    case chat_states::ChatState::Active:
      return events::ChatState::Active;
    case chat_states::ChatState::Composing:
      return events::ChatState::Composing;
    case chat_states::ChatState::Gone:
      return events::ChatState::Gone;
    case chat_states::ChatState::Inactive:
      return events::ChatState::Inactive;
    case chat_states::ChatState::Paused:
      // Paused shares the return after the switch, so each path yields a value. Without a default
      // label, compilers can warn when a new enumerator is left unhandled.
      break;
  }
  return events::ChatState::Paused;
}

std::optional<events::ChatStateUpdated> check_chat_state(const Element& message,
                                                         const MessageRouteContext& context) {
  // Sent carbons, mention forwards and archived messages yield no chat state, whatever they carry.
  if (context.provenance != MessageProvenance::LiveDirect &&
      context.provenance != MessageProvenance::CarbonReceived) {
    return std::nullopt;
  }
  const auto type = xmpp::message_type(message);
  const bool group = type == xmpp::MessageType::Groupchat;
  if (type != xmpp::MessageType::Chat && !group) return std::nullopt;
  std::optional<chat_states::ChatState> state;
  int count = 0;
  // Counting rather than stopping at the first hit is what exposes a contradictory message:
  // composing plus active gives 2 and is dropped. A count of 1 also guarantees that state is set,
  // which the dereferences below depend on.
  for (const auto& child : message.children()) {
    if (auto parsed = chat_states::parse(child)) {
      state = parsed;
      ++count;
    }
  }
  if (count != 1) return std::nullopt;
  auto identity = msg_parse::message_identity(message, context.identity());
  if (!identity.chat || identity.outgoing) return std::nullopt;
  if (group) {
    auto from = msg_parse::from_jid(message);
    // In a room the resource is the occupant's nick, so a bare room address names no participant
    // whose state could be shown.
    if (!from || from->resource().empty() || *state == chat_states::ChatState::Gone) {
      return std::nullopt;
    }
  }
  return events::ChatStateUpdated{{identity.chat->str(), std::move(identity.sender),
                                   std::move(identity.sender_name), event_state(*state), group}};
}

}  // namespace

InboundOutcome route_live_message(Element message, const MessageRouteContext& context,
                                  MessageClassifier classify) {
  // Both checks only read the message and must run before it is moved into the classifier. Their
  // results are appended even when the classifier's outcome is empty, so a message holding nothing
  // but a chat state still produces its event.
  auto attention = check_attention(message, context);
  auto chat_state = check_chat_state(message, context);
  auto outcome = classify(std::move(message), context);
  if (attention) outcome.attentions.push_back(std::move(*attention));
  if (chat_state) outcome.events.push_back({std::move(*chat_state)});
  return outcome;
}

InboundOutcome route_forwarded_message_with_context(
    Element message, std::optional<xmpp::xep::delay::Delay> forward_delay,
    std::string_view own_bare_jid, std::string_view own_room_nick,
    std::optional<tessarin_core::models::ChatId> chat_hint) {
  auto unwrapped =
      unwrap_carbon_with_delay(std::move(message), own_bare_jid, MessageProvenance::Mam);
  // The provenance is the one unwrapping returns, not the Mam passed in. Setting from_archive
  // separately keeps process_full_message from building replies whatever that provenance is.
  const MessageRouteContext context{.forward_delay = std::move(forward_delay),
                                    .own_bare_jid = std::string(own_bare_jid),
                                    .own_room_nick = std::string(own_room_nick),
                                    .chat_hint = std::move(chat_hint),
                                    .provenance = unwrapped.provenance,
                                    .from_archive = true};
  return route_classified_message(std::move(unwrapped.message), context);
}

}  // namespace tessarin_proto::engine::inbound::message
