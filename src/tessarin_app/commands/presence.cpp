/*
 * Turns presence commands into session requests and reads back the stored own presence. A handler
 * that needs the session builds the message and a text for the log, then hands both to a spawned
 * task, so it returns before the session has answered. Reading the own presence takes another
 * path: it goes to the database, needs no session and answers its caller.
 */
#include "tessarin_app/commands/presence.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/session_request.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_app::commands {
namespace {

namespace session_messages = tessarin_session::actor::messages;

// Sends the request and logs a failure that carries a text as `failure` + " error=" + text
// (nothing when `failure` is empty).
template <class M>
rt::Task<void> forward_presence_request(rt::Recipient<M> session, helpers::CancellationToken cancel,
                                        M message, std::string failure) {
  auto request =
      cancellable_session_request(std::move(session), std::move(cancel), std::move(message));
  auto reply = co_await std::move(request);
  // The response sits inside two optional layers. Both have to be filled before the double
  // dereference below.
  if (!reply || !*reply) co_return;
  const session_messages::SimpleResponse& response = **reply;
  if (response.success || response.message.empty() || failure.empty()) co_return;
  base::log::warn(kSessionCommandsLogTarget, "{} error={}", failure, response.message);
}

// A connected session may still lack the recipient for one kind of message, in which case the
// request is dropped. The recipient and the cancel token are copied into the task, which can then
// run on after the handler has returned.
template <class M>
void spawn_presence_request(const std::optional<rt::Recipient<M>>& session,
                            const CommandActor& actor, M message, std::string failure,
                            CommandContext& ctx) {
  if (!session) return;
  ctx.spawn(forward_presence_request(*session, actor.request_cancel, std::move(message),
                                     std::move(failure)));
}

// Both keys have to be read for either to count: if reading the status fails, an availability
// already read is dropped and the default is returned.
rt::Task<messages::SelfPresence> read_self_presence() {
  using tessarin_core::enums::Availability;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return messages::SelfPresence{};
  auto reading_availability = tessarin_data::db::app_state::get(*pool, "self_availability");
  auto availability = co_await std::move(reading_availability);
  auto reading_status = tessarin_data::db::app_state::get(*pool, "self_status");
  auto status = co_await std::move(reading_status);
  // An empty outer result is a failed read, while an empty inner one is a key that is not stored.
  // The latter goes on as an empty text, so a stored status is kept even without an availability.
  if (!availability || !status) co_return messages::SelfPresence{};
  co_return messages::SelfPresence{
      .availability =
          tessarin_core::enums::from_protocol<Availability>(availability->value_or(std::string())),
      .status = status->value_or(std::string()),
  };
}

}  // namespace

// The cast is valid because a Presence is expected to be a base part of a CommandActor. Calling
// this on a Presence that stands alone would be undefined behaviour.
CommandActor& Presence::self() {
  return static_cast<CommandActor&>(*this);
}

void Presence::handle(messages::SendPresenceRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp) return;
  spawn_presence_request(
      a.xmpp->send_presence, a, session_messages::SendPresence{.available = m.available},
      fmt::format("embedded XMPP presence update failed: available={}", m.available), ctx);
}

void Presence::handle(messages::SendAttentionRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp) return;
  // Formatted before the chat is moved into the message. The other way round, the log text could
  // lose the address.
  std::string failure = fmt::format("attention send failed: chat={}", m.chat);
  spawn_presence_request(a.xmpp->send_attention, a,
                         session_messages::SendAttention{.jid = std::move(m.chat)},
                         std::move(failure), ctx);
}

void Presence::handle(messages::SetClientActiveRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp) return;
  spawn_presence_request(a.xmpp->set_client_state, a,
                         session_messages::SetClientState{.active = m.active},
                         fmt::format("embedded XMPP CSI update failed: active={}", m.active), ctx);
}

void Presence::handle(messages::SetSelfPresenceRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp) return;
  // The empty failure text switches logging off for this request, even when the session gives a
  // reason.
  spawn_presence_request(a.xmpp->set_self_presence, a,
                         session_messages::SetSelfPresence{.availability = m.availability,
                                                           .status = std::move(m.status)},
                         std::string(), ctx);
}

rt::Task<messages::SelfPresence> Presence::handle(messages::RequestSelfPresence, CommandContext&) {
  auto reading = read_self_presence();
  co_return co_await std::move(reading);
}

}  // namespace tessarin_app::commands
