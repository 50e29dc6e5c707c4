// Chat state notifications (XEP-0085) with their suppression of repeats, and attention
// requests (XEP-0224). Neither is stored.

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

constexpr std::string_view kChatStateLogTarget = "tessarin_session::actor::handlers";
// A room gets at most one chat state in this many seconds, whatever the state.
constexpr std::uint64_t kRoomChatStateGapSeconds = 4;

}  // namespace

rt::Task<SimpleResponse> ChatActions::handle(messages::SetChatState m, ActorContext&) {
  using xmpp::xep::chat_states::ChatState;
  // The setting lives in a file: read off the event loop, before the record is looked at.
  const bool typing = co_await rt::spawn_blocking(
      [] { return tessarin_core::settings::send_typing_notifications(); });
  if (!typing) co_return SimpleResponse::ok();
  XmppActor& actor = self();
  if (!actor.conn.sender) co_return SimpleResponse::failure("not connected");
  const auto now = static_cast<std::uint64_t>(tessarin_core::time::now_unix());
  if (m.state == ChatState::Gone && m.is_group) co_return SimpleResponse::ok();

  ChatStateEntry& entry = actor.chat_states.entries[m.chat];
  if (entry.last_state == m.state) co_return SimpleResponse::ok();
  if (now < entry.muted_until) co_return SimpleResponse::ok();
  if (m.is_group && entry.last_sent_at != 0 &&
      now <= entry.last_sent_at + kRoomChatStateGapSeconds) {
    co_return SimpleResponse::ok();
  }
  // Counted as sent before it is sent: a notification that then fails is not repeated.
  entry.last_state = m.state;
  entry.last_sent_at = now;
  entry.violations = 0;

  auto stanza =
      tessarin_proto::engine::outbound::build_chat_state_message(m.chat, m.is_group, m.state);
  if (!stanza) co_return SimpleResponse::failure("invalid chat");
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  if (!transport) co_return SimpleResponse::failure("not connected");
  tessarin_proto::transport::XmppSender sender = *actor.conn.sender;

  auto sealing = transport->seal_chat(std::move(*stanza));
  auto sealed = co_await std::move(sealing);
  if (!sealed) {
    base::log::warn(kChatStateLogTarget, "chat state: encrypt failed: {}; dropping",
                    sealed.error().to_string());
    co_return SimpleResponse::failure("encrypt failed");
  }
  if (auto sent = sender.send_stanza(std::move(*sealed)); !sent) {
    base::log::error(kChatStateLogTarget, "failed to send chat state: {}",
                     sent.error().to_string());
    co_return SimpleResponse::failure("send failed");
  }
  co_return SimpleResponse::ok();
}

SimpleResponse ChatActions::handle(messages::SendAttention m, ActorContext&) {
  XmppActor& actor = self();
  if (!actor.conn.sender) return SimpleResponse::failure("not connected");
  auto stanza = tessarin_proto::engine::outbound::build_attention_message(m.jid);
  if (!stanza) return SimpleResponse::failure("invalid attention target");
  if (auto sent = actor.conn.sender->send_stanza(std::move(*stanza)); !sent) {
    base::log::warn(kChatStateLogTarget, "failed to send attention: {}", sent.error().to_string());
    return SimpleResponse::failure("could not send attention");
  }
  return SimpleResponse::ok();
}

}  // namespace tessarin_session::actor::handlers
