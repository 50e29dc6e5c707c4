/*
 * Carries out a user's actions on messages that already exist. Corrections, retractions and
 * moderations share one coroutine that asks the session and turns its reply into the caller's
 * payload, so their handlers differ only in the message they build. Reactions and resends are
 * spawned as tasks and answer nothing. A resend alone touches the database here: it changes the
 * row first, then reloads it, publishes it and wakes the session. Spawned tasks work on values
 * copied out of the command actor, not on the actor itself.
 */
#include "tessarin_app/commands/message_actions.hpp"

#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/helpers/stored_message.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::models::EditTextMessagePayload;

constexpr std::string_view kActionNoSessionText = "XMPP actor unavailable";

// The answer of a correction, retraction or moderation from the session's reply.
template <class M>
rt::Task<EditTextMessagePayload> ask_message_action(std::optional<XmppRecipient<M>> session,
                                                    M message,
                                                    tessarin_core::models::ChatId chat_id,
                                                    std::string message_id) {
  // Both ids are filled in before anything can fail, so an unsuccessful answer still names its
  // message.
  EditTextMessagePayload payload{.chat_id = std::move(chat_id),
                                 .message_id = std::move(message_id)};
  if (!session) {
    payload.message = std::string(kActionNoSessionText);
    co_return payload;
  }
  auto asking = ask_session(*session, std::move(message));
  auto reply = co_await std::move(asking);
  // Three outcomes: a success sets only the flag, a refusal carries the session's text, and a
  // missing reply leaves the payload unsuccessful with an empty message.
  if (reply && reply->success) {
    payload.success = true;
  } else if (reply) {
    payload.message = reply->message;
  }
  co_return payload;
}

// The recipient of M when the command actor knows the session.
template <class M>
std::optional<XmppRecipient<M>> action_recipient(const CommandActor& a,
                                                 XmppRecipient<M> XmppLink::*field) {
  // An empty result covers both an actor without a link and a link whose field holds no recipient;
  // ask_message_action answers both alike.
  if (!a.xmpp) return std::nullopt;
  return (*a.xmpp).*field;
}

// Takes both arguments by value so that the coroutine owns them after the handler has returned.
// The outcome of the send is dropped.
rt::Task<void> send_reaction_task(rt::Recipient<session_messages::SendReaction> session,
                                  session_messages::SendReaction reaction) {
  auto sending = session.send(std::move(reaction));
  (void)co_await std::move(sending);
}

// What a resend needs from the actor, copied when the request is handled; a later change of
// account does not redirect a running resend.
struct ResendCaptures {
  std::string account;
  bool session_known = false;
  XmppRecipient<session_messages::RetrySends> retry_sends;
  rt::Addr<events::EventBus> bus;
};

rt::Task<void> resend_task(ResendCaptures c, std::string message_id) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  const std::int64_t now = tessarin_core::time::now_unix();
  // The lambda refers to locals of this coroutine, which stay alive because the coroutine awaits
  // the run before it ends.
  auto requeueing = pool->run([&](SQLite::Database& db) -> base::Result<int> {
    // Only a failed outgoing row of this account matches, by any of its three ids. A second
    // request for the same message finds it 'Queued' and changes nothing. The attempt count
    // restarts at 0 and ts moves to the present.
    return tessarin_data::db::sql::execute(
        db,
        "UPDATE messages\n"
        "         SET send_status='Queued', send_attempts=0, last_send_attempt_at=NULL, ts=?3\n"
        "         WHERE account=?1 AND is_outgoing=1 AND send_status='Failed'\n"
        "         AND (uid=?2 OR origin_id=?2 OR stanza_id=?2)",
        c.account, message_id, now);
  });
  auto changed = co_await std::move(requeueing);
  if (!changed) {
    base::log::warn(kHandlersChatLogTarget, "resend {} failed: {}", message_id,
                    changed.error().to_string());
    co_return;
  }
  // No row changed means an unknown id or a message that is not failed, so nothing is echoed and
  // no retry is asked for.
  if (*changed == 0) co_return;
  // Loaded after the update so that the echo carries the new status and time.
  auto loading = helpers::load_account_message(*pool, c.account, message_id);
  auto loaded = co_await std::move(loading);
  if (loaded && *loaded) {
    // The photo lookup works on a list, hence the vector of one. Its result is ignored: the echo
    // goes out even if the lookup fails.
    std::vector<tessarin_core::models::XmppMessage> rows{std::move(**loaded)};
    auto filling = tessarin_data::db::avatar::resolve_reader_photos(*pool, c.account, rows);
    (void)co_await std::move(filling);
    c.bus.do_send(events::PublishEvent::from(events::LocalMessageQueued{std::move(rows[0])}));
  }
  // Reached even when the reload failed, since the row is already queued by then. Without a
  // session the row simply stays queued.
  if (c.session_known) tell_session(c.retry_sends, session_messages::RetrySends{});
}

}  // namespace

// The cast is valid only while this object is the base part of a CommandActor; a MessageActions
// standing alone must not call it.
CommandActor& MessageActions::self() {
  return static_cast<CommandActor&>(*this);
}

// Without a session the reaction is dropped silently, with no event and no stored trace. Otherwise
// the emojis go on exactly as received, and the spawned task keeps the handler from waiting.
void MessageActions::handle(messages::SendReactionRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  if (!a.xmpp || !a.xmpp->send_reaction) return;
  ctx.spawn(send_reaction_task(*a.xmpp->send_reaction,
                               session_messages::SendReaction{.chat = std::move(m.chat_id),
                                                              .target = std::move(m.message_id),
                                                              .emojis = std::move(m.emojis),
                                                              .is_group = m.is_group}));
}

rt::Task<EditTextMessagePayload> MessageActions::handle(messages::EditTextMessageRequested m,
                                                        CommandContext&) {
  auto session = action_recipient(self(), &XmppLink::edit_text_message);
  // The ids are copied here because the originals are moved into the payload just below; moving
  // them here would leave the answer without its ids.
  session_messages::EditTextMessage edit{.chat = m.chat_id,
                                         .message_id = m.message_id,
                                         .text = std::move(m.text),
                                         .link_metadata = std::move(m.link_metadata)};
  auto asking = ask_message_action(std::move(session), std::move(edit), std::move(m.chat_id),
                                   std::move(m.message_id));
  co_return co_await std::move(asking);
}

rt::Task<tessarin_core::models::RetractMessagePayload> MessageActions::handle(
    messages::RetractMessageRequested m, CommandContext&) {
  auto session = action_recipient(self(), &XmppLink::retract_message);
  session_messages::RetractMessage retract{
      .chat = m.chat_id, .message_id = m.message_id, .is_group = m.is_group};
  auto asking = ask_message_action(std::move(session), std::move(retract), std::move(m.chat_id),
                                   std::move(m.message_id));
  co_return co_await std::move(asking);
}

rt::Task<tessarin_core::models::RetractMessagePayload> MessageActions::handle(
    messages::ModerateMessageRequested m, CommandContext&) {
  auto session = action_recipient(self(), &XmppLink::moderate_message);
  session_messages::ModerateMessage moderate{
      .chat = m.chat_id, .message_id = m.message_id, .reason = std::move(m.reason)};
  auto asking = ask_message_action(std::move(session), std::move(moderate), std::move(m.chat_id),
                                   std::move(m.message_id));
  co_return co_await std::move(asking);
}

// Runs with or without a session, as requeueing needs only the database.
void MessageActions::handle(messages::ResendMessageRequested m, CommandContext& ctx) {
  const CommandActor& a = self();
  ResendCaptures captures{
      .account = a.account,
      .session_known = a.xmpp.has_value(),
      .retry_sends = a.xmpp ? a.xmpp->retry_sends : std::nullopt,
      .bus = a.event_bus,
  };
  ctx.spawn(resend_task(std::move(captures), std::move(m.message_id)));
}

}  // namespace tessarin_app::commands
