/*
 * Carries chat changes from the database to the event bus. Each context method hands copies of its
 * pool, bus address and account to a free coroutine, which publishes only after its database calls
 * have succeeded. Recording returns errors to its caller, whereas the unread recount has no result
 * and ends a failure with a log line.
 */
#include "tessarin_proto/ops/chat.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/chat_boundary.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::ops::chat {
namespace {

constexpr std::string_view kOpsChatLogTarget = "tessarin_proto::ops::chat";

namespace db_chat = tessarin_data::db::chat;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;

rt::Task<base::Result<ChatRecordOutcome>> record_chat_task(tessarin_data::db::Pool pool,
                                                           rt::Addr<events::EventBus> bus,
                                                           std::string account, XmppMessage message,
                                                           std::optional<bool> is_group,
                                                           bool bump_unread) {
  // Copied out first, because the message is moved into the recording call and the later load
  // still needs the id.
  std::string chat_id = message.chat_id.str();
  auto recording =
      db_chat::record_chat_from_message(pool, account, std::move(message), is_group, bump_unread);
  auto outcome = co_await std::move(recording);
  // An error and an update of an existing row both end here without an event. A second message in
  // a known chat raises its count but publishes no ChatUpdated.
  if (!outcome || !outcome->created) co_return outcome;
  auto loading = db_chat::load_chat(pool, std::move(account), std::move(chat_id));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::move(loaded.error());
  // The load can succeed and still find no chat; then nothing is published and the outcome is
  // returned all the same.
  if (*loaded) bus.do_send(events::PublishEvent::from(events::ChatUpdated{std::move(**loaded)}));
  co_return outcome;
}

rt::Task<void> publish_unread_count_task(tessarin_data::db::Pool pool,
                                         rt::Addr<events::EventBus> bus, std::string account,
                                         ChatId chat) {
  std::string chat_id = chat.str();
  auto looking = db_chat::has_pending_displayed_marker(pool, account, chat_id);
  auto pending = co_await std::move(looking);
  // Without an answer it is unknown whether a marker waits, so no count is published.
  if (!pending) {
    base::log::warn(kOpsChatLogTarget, "pending MDS lookup failed chat={}: {}", chat_id,
                    pending.error().to_string());
    co_return;
  }
  // With a marker waiting, neither the recount nor the event happens.
  if (*pending) co_return;
  // The account is moved at its last use, but the chat id is copied, since the log line and the
  // event below need it.
  auto counting = db_chat::recount_unread(pool, std::move(account), chat_id);
  auto counted = co_await std::move(counting);
  if (!counted) {
    base::log::warn(kOpsChatLogTarget, "unread recount failed chat={}: {}", chat_id,
                    counted.error().to_string());
    co_return;
  }
  bus.do_send(events::PublishEvent::from(events::ChatUnreadCountUpdated{
      .chat_id = std::move(chat_id),
      .unread_count = counted->count,
      .has_mention = counted->has_mention,
  }));
}

}  // namespace

rt::Task<base::Result<ChatRecordOutcome>> AccountCtx::record_chat(XmppMessage message,
                                                                  std::optional<bool> is_group,
                                                                  bool bump_unread) const {
  return record_chat_task(pool, events, account, std::move(message), is_group, bump_unread);
}

rt::Task<void> AccountCtx::publish_unread_count(ChatId chat) const {
  return publish_unread_count_task(pool, events, account, std::move(chat));
}

}  // namespace tessarin_proto::ops::chat
