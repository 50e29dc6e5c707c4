// What the send flow tells the rest of the process: the processing and failure events, the
// notice when no device may receive an encrypted message, and the stored sent echo with its
// chat's entry. Every publication is fire-and-forget; a closed bus drops it. Part of
// tessarin_proto::ops::send.

#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_record.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/send.hpp"

namespace tessarin_proto::ops::send {

namespace {

// Account, bus and message are taken by value because the task runs detached and may outlive the
// send that started it. Each failing step ends it without an event, so ChatUpdated goes out only
// once the row and its chat are stored, the chat is read back and its avatars are filled.
rt::Task<void> store_sent_echo_task(std::string account, rt::Addr<events::EventBus> bus,
                                    XmppMessage message, bool is_group) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) co_return;
  const std::string chat_id = message.chat_id.str();
  const std::optional<bool> group = is_group;
  // The row and then its chat, one after the other on one connection.
  auto storing = pool->run([&](SQLite::Database& db) -> base::Result<void> {
    tessarin_data::db::message::insert_message(db, account, message);
    tessarin_data::db::chat::record_chat_from_message(db, account, message, group, false);
    return base::ok();
  });
  // The job captures account, message and group by reference. They live in this coroutine's frame,
  // so they stay valid as long as the job is awaited here.
  if (!co_await std::move(storing)) co_return;
  auto loaded = co_await tessarin_data::db::chat::load_chat(*pool, account, chat_id);
  // Two checks in one: the load itself may have failed, or it worked and found no such chat.
  if (!loaded || !*loaded) co_return;
  // fill_avatars works on a list, so the single chat is wrapped in one and taken out again with
  // front().
  std::vector<tessarin_core::models::XmppChat> entry{std::move(**loaded)};
  auto photos = co_await tessarin_data::db::chat::fill_avatars(*pool, account, entry);
  // A failed avatar step drops the event too, although the row and the chat are already stored.
  if (!photos) co_return;
  bus.do_send(events::PublishEvent::from(events::ChatUpdated{std::move(entry.front())}));
}

}  // namespace

std::string_view outcome_name(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::Sent:
      return "sent";
    case SendOutcome::Deferred:
      return "deferred";
    case SendOutcome::Failed:
      return "failed";
  }
  // Reached only by a value outside the three enumerators. Leaving out a default case lets the
  // compiler warn when an enumerator is added without a name here.
  return "failed";
}

void publish_processing(const SendContext& ctx, const SendMessageCommand& command) {
  ctx.events.do_send(events::PublishEvent::from(
      events::MessageSendStatusUpdated{.chat_id = command.chat_id.str(),
                                       .message_id = command.local_id.str(),
                                       .status = tessarin_core::enums::SendStatus::Processing}));
}

// The command's text travels back in restore_text, so the typed words are not lost with the failed
// send. It is copied because the command stays with the caller, while the error text is moved.
void publish_send_failed(const SendContext& ctx, const SendMessageCommand& command,
                         std::string error, bool review_devices) {
  ctx.events.do_send(events::PublishEvent::from(
      events::MessageSendFailed{.review_devices = review_devices,
                                .chat_id = command.chat_id.str(),
                                .message = std::move(error),
                                .restore_text = std::string(command.content.text())}));
}

std::string send_blocked_text() {
  return tessarin_core::i18n::gettext_fmt(
      "No verified device can receive this encrypted message. Review their devices and try "
      "again.");
}

tessarin_core::models::ClientFeedback blocked_send_notice(const SendMessageCommand& command) {
  using tessarin_core::enums::ClientFeedbackActionTarget;
  // The id is built from the chat alone, so two blocked sends in one chat produce notices with the
  // same id, and sends in different chats produce different ones.
  tessarin_core::models::ClientFeedbackBuilder builder{
      .feedback = {.chat_id = command.chat_id,
                   .id = "omemo-send-blocked:" + command.chat_id.str(),
                   .body = send_blocked_text(),
                   .kind = tessarin_core::enums::ClientFeedbackKind::SendBlocked,
                   .severity = tessarin_core::enums::ClientFeedbackSeverity::Error}};
  return std::move(builder)
      .with_action_target(ClientFeedbackActionTarget{
          .kind = ClientFeedbackActionTarget::Kind::DirectContact, .jid = command.chat_id.str()})
      .build();
}

// Returns at once, and nothing reports back whether the store worked. Account and bus are copied
// into the task, so the context need not outlive this call.
void store_sent_echo(const rt::Executor& executor, const SendContext& ctx, XmppMessage message,
                     bool is_group) {
  rt::spawn_detached(executor,
                     store_sent_echo_task(ctx.account, ctx.events, std::move(message), is_group));
}

}  // namespace tessarin_proto::ops::send
