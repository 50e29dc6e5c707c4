// The chat view's model actor: bus events, and the view's own messages, each forwarded to the
// command actor (or the database) as a task whose answer is applied to the live view.

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/log.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/muc.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui::chat_view {
namespace {

using SlowMode = std::pair<std::int64_t, std::int64_t>;

// The first column of the statement's first row, bound to the account and chat; 0 when there is
// no row or the value is NULL.
rt::Task<base::Result<std::int64_t>> read_chat_integer(tessarin_data::db::Pool& pool,
                                                       const char* sql, std::string account,
                                                       std::string chat) {
  // The lambda captures the account, chat and sql pointer by reference. That works because the
  // strings are parameters taken by value, so they live in this coroutine's frame, which stays
  // suspended here until the query has finished. Starting the query without awaiting it would
  // leave those references dangling.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::int64_t> {
    try {
      SQLite::Statement query(db, sql);
      query.bind(1, account);
      query.bind(2, chat);
      // The column may be read only after executeStep has returned true, hence the order of the
      // two tests. The NULL test matters for aggregates: MAX over no matching rows still yields
      // one row, holding NULL, and that becomes 0 here as well.
      if (!query.executeStep() || query.getColumn(0).isNull()) return 0;
      return query.getColumn(0).getInt64();
    } catch (const std::exception& e) {
      // SQLite exceptions become an error value, so a caller can tell a failed read from a genuine
      // 0.
      return base::Error(e.what());
    }
  });
}

// The room's seconds between own messages with a body and the time from which the next may
// go; (0, 0) when the room has none, the account is an owner or admin there, or a read fails.
rt::Task<SlowMode> read_slow_mode(std::string chat) {
  auto pool = co_await tessarin_data::db::open_read();
  if (!pool) {
    base::log::warn(kChatViewTarget, "slow mode check failed, no db: {}", pool.error().to_string());
    co_return SlowMode{0, 0};
  }
  auto account_read = co_await tessarin_data::db::app_state::active_account(*pool);
  // Two levels are checked: the outer one is a failed read, the inner one means that no account is
  // active. Either way there is nobody to apply a limit to.
  if (!account_read || !*account_read) co_return SlowMode{0, 0};
  const std::string account = **account_read;

  auto reading_gap = read_chat_integer(*pool,
                                       "SELECT time_between_sends FROM chats WHERE account = ?1"
                                       " AND id = ?2 AND is_group = 1 LIMIT 1",
                                       account, chat);
  auto seconds = co_await std::move(reading_gap);
  // A failed read, a chat that is not a group, a NULL and a zero or negative gap all end here,
  // before the affiliation and message queries are run.
  if (!seconds || *seconds < 1) co_return SlowMode{0, 0};

  auto affiliation = co_await tessarin_data::db::muc::own_affiliation_in_room(*pool, account, chat);
  if (!affiliation) co_return SlowMode{0, 0};
  // An affiliation that was read but is empty counts as an ordinary member, so the limit still
  // applies. Only the two exact strings lift it.
  if (*affiliation && (**affiliation == "owner" || **affiliation == "admin")) {
    co_return SlowMode{0, 0};
  }

  // Rows whose body is empty or NULL fail the comparison, so they do not restart the wait.
  auto reading_last = read_chat_integer(*pool,
                                        "SELECT MAX(ts) FROM messages WHERE account = ?1 AND"
                                        " chat_id = ?2 AND is_outgoing = 1 AND body != ''",
                                        account, chat);
  auto last = co_await std::move(reading_last);
  if (!last) co_return SlowMode{0, 0};
  // The gap is added straight to the timestamp, so ts and time_between_sends must share a unit.
  // With a gap of 30 and a last message at 1000 the result is (30, 1030). With no message sent yet
  // it is (30, 0): the room is still reported as slow, but there is no time to wait for.
  co_return SlowMode{*seconds, *last == 0 ? 0 : *last + *seconds};
}

// Whether the account's occupant in the room has the role "moderator"; false on every failure.
rt::Task<bool> may_moderate(std::string chat) {
  auto pool = co_await tessarin_data::db::open_read();
  if (!pool) {
    base::log::warn(kChatViewHandlersTarget, "moderator permission check failed, no db: {}",
                    pool.error().to_string());
    co_return false;
  }
  auto account_read = co_await tessarin_data::db::app_state::active_account(*pool);
  if (!account_read || !*account_read) co_return false;
  const std::string account = **account_read;
  // Occupants are looked up by nick, so the account's own nick in this room has to be found first;
  // without one the answer is false.
  auto nick_read =
      co_await tessarin_data::db::chat::persisted_room_nick_for_chat(*pool, account, chat);
  if (!nick_read || !*nick_read) co_return false;
  const std::string nick = **nick_read;
  auto role = co_await pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    try {
      SQLite::Statement query(db,
                              "SELECT role FROM muc_occupants WHERE account = ?1 AND room_jid = ?2 "
                              "AND nick = ?3 LIMIT 1");
      query.bind(1, account);
      query.bind(2, chat);
      query.bind(3, nick);
      // A missing occupant row short-circuits to false before the column is touched, so it is an
      // ordinary negative answer and not an error.
      return query.executeStep() && query.getColumn(0).getString() == "moderator";
    } catch (const std::exception& e) {
      return base::Error(e.what());
    }
  });
  // The value is dereferenced only when the query succeeded; an error from it turns into false
  // without a log entry.
  co_return role&&* role;
}

}  // namespace

void ChatViewHandlers::handle(Actor& actor, tessarin_proto::events::EventReceived message,
                              Context& ctx) {
  actor.with_model(ctx, [&](TessarinChatView& view) { view.on_bus_event(*message.event); });
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, RequestMessages message, Context& ctx) {
  auto to = link_of<messages::RequestChatHistory>(actor, ctx);
  if (!to) co_return;
  const std::string chat = message.chat.str();
  auto asking = to->send(messages::RequestChatHistory{
      .chat = message.chat, .limit = message.page_size, .kind = message.kind});
  auto answer = co_await std::move(asking);
  // The page stays default-constructed on both failure paths, and the finishing message below is
  // sent all the same, so the view hears that its request has ended even when nothing was loaded.
  messages::HistoryPageResult page;
  if (!answer) {
    base::log::warn(kChatViewTarget, "RequestChatHistory mailbox error chat={} err={}", chat,
                    answer.error().to_string());
  } else if (!*answer) {
    base::log::warn(kChatViewTarget, "RequestChatHistory failed chat={} err={}", chat,
                    answer->error().to_string());
  } else {
    page = **answer;
  }
  // The result is posted to this actor's own mailbox and reaches the view through the
  // FinishHistoryRequest handler. The generation and kind are those of the request, returned
  // unchanged so the answer can be matched to it.
  ctx.address().do_send(FinishHistoryRequest{.received = page.received,
                                             .exhausted = page.exhausted,
                                             .generation = message.history_generation,
                                             .chat = chat,
                                             .kind = message.kind});
}

void ChatViewHandlers::handle(Actor& actor, FinishHistoryRequest message, Context& ctx) {
  actor.with_model(ctx, [&](TessarinChatView& view) { view.finish_history_request(message); });
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, RequestHistoryRows message, Context& ctx) {
  // The initial error is only a placeholder: each branch below either overwrites it with the real
  // answer or returns.
  base::Result<base::Result<messages::HistoryRows>> answer = base::Error("no command actor");
  // The request is either a window around a target, with a fixed limit of 40, or newer rows,
  // limited by the page size it carries. A further alternative in the variant would need its own
  // branch, as std::get in the else part throws for anything but Newer.
  if (const auto* window = std::get_if<HistoryRowsRequest::Window>(&message.request.kind)) {
    auto window_to = link_of<messages::RequestHistoryWindow>(actor, ctx);
    if (!window_to) co_return;
    auto asking = window_to->send(messages::RequestHistoryWindow{
        .chat = message.chat, .target = window->target, .limit = 40});
    answer = co_await std::move(asking);
  } else {
    auto newer_to = link_of<messages::RequestNewerHistory>(actor, ctx);
    if (!newer_to) co_return;
    auto asking = newer_to->send(messages::RequestNewerHistory{
        .chat = message.chat,
        .limit = std::get<HistoryRowsRequest::Newer>(message.request.kind).page_size});
    answer = co_await std::move(asking);
  }
  // Empty rows stand for failure, which differs from a successful answer that contains no rows.
  // The outer error means the message got no answer, the inner one that the command itself failed.
  std::optional<messages::HistoryRows> rows;
  if (!answer) {
    base::log::warn(kChatViewTarget, "history rows request {} mailbox error err={}",
                    debug_form(message.request), answer.error().to_string());
  } else if (!*answer) {
    base::log::warn(kChatViewTarget, "history rows request {} failed err={}",
                    debug_form(message.request), answer->error().to_string());
  } else {
    rows = std::move(**answer);
  }
  // The view is reached through with_model after the wait and not held across it. It is called on
  // failure too, with the generation and request that identify what has finished.
  actor.with_model(ctx, [&](TessarinChatView& view) {
    view.finish_history_rows(message.generation, message.request, std::move(rows));
  });
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, RequestReplyContextBody message,
                                        Context& ctx) {
  auto to = link_of<messages::RequestReplyBodyFromHistory>(actor, ctx);
  if (!to) co_return;
  auto asking = to->send(
      messages::RequestReplyBodyFromHistory{.chat = message.chat, .target_id = message.target_id});
  auto answer = co_await std::move(asking);
  if (!answer) {
    base::log::warn(kChatViewTarget,
                    "RequestReplyBodyFromHistory mailbox error reply_to_id={} err={}",
                    message.target_id, answer.error().to_string());
    co_return;
  }
  if (!*answer) {
    base::log::warn(kChatViewTarget, "RequestReplyBodyFromHistory failed reply_to_id={} err={}",
                    message.target_id, answer->error().to_string());
    co_return;
  }
  // The third level is an optional body: the lookup succeeded but found nothing, so the view is
  // left as it is and nothing is logged.
  if (!**answer) co_return;
  const messages::ReplyContextBody body = ***answer;
  actor.with_model(ctx, [&](TessarinChatView& view) {
    view.set_reply_context_body(message.target_id, body.text, body.sender_name);
  });
}

void ChatViewHandlers::log_not_answered(std::string_view query, const base::Error& error) {
  base::log::warn(kChatViewHandlersTarget, "{} not answered: {}", query, error.to_string());
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, messages::SaveChatDraft message,
                                        Context& ctx) {
  auto to = link_of<messages::SaveChatDraft>(actor, ctx);
  if (!to) co_return;
  // Both copies must be taken before the message is moved into send, because they are needed again
  // once the answer is in.
  const std::string chat = message.chat_id.str();
  const std::string text = message.text;
  auto saving = to->send(std::move(message));
  // Whatever the outcome, the text counts as saved: a newer pending one goes next.
  auto saved = co_await std::move(saving);
  (void)saved;
  // The text passed on is the one this save carried, not what the draft has become during the
  // wait.
  actor.with_model(ctx, [&](TessarinChatView& view) { view.update_chat_draft_saved(chat, text); });
}

void ChatViewHandlers::handle(Actor& actor, messages::ResendMessageRequested message,
                              Context& ctx) {
  actor.with_model(ctx, [&](TessarinChatView& view) { view.send_command(std::move(message)); });
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, CheckModeratorPermission message,
                                        Context& ctx) {
  auto checking = may_moderate(message.chat);
  // Failures have already been folded into false, so the signal is emitted for every outcome the
  // check can return.
  const bool can = co_await std::move(checking);
  actor.with_model(ctx, [&](TessarinChatView& view) { emit view.moderatorPermissionLoaded(can); });
}

rt::Task<void> ChatViewHandlers::handle(Actor& actor, CheckSlowMode message, Context& ctx) {
  auto reading = read_slow_mode(message.chat);
  const SlowMode mode = co_await std::move(reading);
  // A (0, 0) result is applied like any other, so a room without a limit is reported to the view
  // too. The chat goes along to say which one the numbers belong to.
  actor.with_model(ctx, [&](TessarinChatView& view) {
    view.apply_slow_mode(message.chat, mode.first, mode.second);
  });
}

}  // namespace tessarin::gui::chat_view
