/*
 * Answers the history commands by reading the actor's state up front and handing copies to free
 * coroutines, which report back with messages. Pages, windows and newer rows go through a
 * HistoryFetcher: a page is published on the event bus and answered with counts, while windows and
 * newer rows return the rows themselves. The tail refresh and the reply lookup read the database
 * directly and do not use the cancel token. Paging cursors travel in a circle: a handler copies
 * them into the fetch request, and the finished fetch sends the new ones back to the actor.
 */
#include "tessarin_app/commands/history.hpp"

#include <utility>

#include <SQLiteCpp/Database.h>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/helpers/history_rows.hpp"
#include "tessarin_app/commands/helpers/message_list.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/wire/message.hpp"

namespace tessarin_app::commands {
namespace {

namespace events = tessarin_proto::events;
namespace fetch = history_fetch;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;

// Seven days: 7 * 86400 = 604800.
constexpr std::int64_t kLanguagesStaleSeconds = 604800;
constexpr std::int32_t kTailPageSize = 50;
// With 50 rows a page, one tail refresh reads at most 50 * 50 = 2500 rows.
constexpr int kTailPages = 50;

// The session for sender photos: none for a room, whose occupants are no contacts.
std::shared_ptr<fetch::HistorySession> photo_session(const fetch::HistorySessionSource& source,
                                                     bool is_group) {
  if (is_group || !source) return nullptr;
  auto found = source();
  return found ? *found : nullptr;
}

// The contact's avatar and vCard languages, asked of the session when missing or old.
rt::Task<void> refresh_contact(const fetch::HistorySessionSource& source, std::string account,
                               std::string jid) {
  // These starting values decide what happens when the database cannot be opened: the avatar is
  // then asked for, the languages are not.
  bool has_avatar = false;
  bool languages_stale = false;
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (pool) {
    auto reading_hash = tessarin_data::db::avatar::entity_hash(*pool, account, jid);
    auto hash = co_await std::move(reading_hash);
    has_avatar = hash && *hash && !(*hash)->empty();
    auto reading_languages =
        tessarin_data::db::translation::load_contact_language(*pool, account, jid);
    auto languages = co_await std::move(reading_languages);
    // A failed read counts as fetched at time 0, so the age becomes the whole of now_unix() and
    // the languages are stale. An age of exactly 604800 seconds is still fresh, one second more is
    // not.
    const std::int64_t fetched_at = languages ? languages->vcard_fetched_at : 0;
    languages_stale = tessarin_core::time::now_unix() - fetched_at > kLanguagesStaleSeconds;
  }
  if (has_avatar && !languages_stale) co_return;
  // The session is looked up only after the database has shown that something is needed; without
  // one the refresh ends quietly.
  auto session = source ? source() : base::Result<std::shared_ptr<fetch::HistorySession>>(nullptr);
  if (!session || !*session) co_return;
  if (!has_avatar) (*session)->fetch_contact_avatar(jid);
  if (languages_stale) (*session)->fetch_contact_languages(jid);
}

// With the bus, an initial fetch publishes its local rows early, before it asks the server. Window
// and newer fetches are made without it, since their rows go back as the answer.
fetch::CommandActorCtx fetch_context(const CommandActor& a, bool with_bus) {
  return fetch::CommandActorCtx{
      .account = a.account,
      .event_bus = with_bus ? std::optional(a.event_bus) : std::nullopt,
      .session = a.history_session,
      .archive_budget = a.history_archive_budget,
  };
}

// Copies of what the page task needs from the actor, so that the coroutine never reaches into the
// actor's own state while it is suspended.
struct PageCaptures {
  std::string chat;
  std::string account;
  rt::Addr<events::EventBus> bus;
  rt::Addr<CommandActor> self;
  bool initial = false;
  std::optional<std::int64_t> pending_push_ts;
  fetch::HistorySessionSource session;
  helpers::CancellationToken cancel;
};

// Runs the fetch against the cancel token, then publishes, starts the photo updates, refreshes the
// contact and at last sends the new cursors. The cursors are sent only after the fetch has
// succeeded, because the error paths return before that point.
rt::Task<base::Result<messages::HistoryPageResult>> history_page_task(
    PageCaptures c, fetch::HistoryFetcher fetcher) {
  auto fetching = std::move(fetcher).execute();
  auto racing = helpers::cancelled_or(c.cancel, std::move(fetching));
  auto outcome = co_await std::move(racing);
  // Two layers are unwrapped: the outer optional is empty when the token won the race, the inner
  // result holds the fetch's own error.
  if (!outcome) co_return base::fail("history fetch cancelled by suspend");
  if (!*outcome) co_return std::move(outcome->error());
  fetch::HistoryFetchResult& result = **outcome;
  // This event and the one below exclude each other: the fetcher sets server_loading only when it
  // has no messages, and sets messages only when it has some.
  if (result.server_loading) {
    auto publishing =
        helpers::publish_history_event(events::MessageHistoryServerFetchStarted{c.chat}, c.bus);
    co_await std::move(publishing);
  }
  if (result.messages) {
    auto publishing = helpers::publish_history_event(
        events::MessageHistoryReceived{.messages = std::move(*result.messages),
                                       .mention_nicks = result.mention_nicks,
                                       .mention_identities = result.mention_identities},
        c.bus);
    co_await std::move(publishing);
  }
  if (!result.photo_senders.empty()) {
    rt::Executor executor = co_await boost::asio::this_coro::executor;
    // The photo updates are handed to the executor and not awaited, so the page's answer does not
    // wait for them.
    helpers::spawn_sender_photo_updates(executor, photo_session(c.session, result.is_group), c.bus,
                                        c.chat, std::move(result.photo_senders));
  }
  // Only the opening of a one-to-one chat refreshes the contact; older pages would repeat the same
  // check on each scroll.
  if (c.initial && !result.is_group) {
    auto refreshing = refresh_contact(c.session, c.account, c.chat);
    co_await std::move(refreshing);
  }
  // The newer cursor is not part of this message, since only window and newer fetches work it out.
  c.self.do_send(messages::UpdateHistoryPaging{.key = c.chat,
                                               .oldest_ts = result.oldest_ts,
                                               .archive_cursor = result.archive_cursor,
                                               .before_uid = result.before_uid,
                                               .archive_complete = result.archive_complete});
  // Cleared only once the fetch has come through. After a failed or cancelled one the entry stays,
  // so the next opening can still reach back to the push.
  if (c.initial && c.pending_push_ts) c.self.do_send(messages::ClearPendingPushJid{.jid = c.chat});
  // Both sources must have run out. With local_exhausted true and archive_complete false the
  // answer is false, because a later request can still bring rows from the server.
  co_return messages::HistoryPageResult{
      .received = result.received, .exhausted = result.local_exhausted && result.archive_complete};
}

// The request carries no before_ts, archive cursor or before_uid: a window and a newer page are
// placed by their `kind` alone.
fetch::HistoryFetcher new_rows_fetcher(const CommandActor& a, const ChatId& chat,
                                       std::int32_t limit, fetch::HistoryFetchKind kind) {
  return fetch::HistoryFetcher(
      fetch::HistoryFetchRequest{
          .kind = std::move(kind), .chat_jid = chat.str(), .page_size = limit},
      fetch_context(a, false));
}

// The counterpart of PageCaptures for fetches that answer with rows; it is copied from the actor
// before the task starts.
struct RowsCaptures {
  std::string chat;
  rt::Addr<CommandActor> self;
  rt::Addr<events::EventBus> bus;
  fetch::HistorySessionSource session;
  helpers::CancellationToken cancel;
};

RowsCaptures rows_captures(const CommandActor& a, CommandContext& ctx, const ChatId& chat) {
  return RowsCaptures{.chat = chat.str(),
                      .self = ctx.address(),
                      .bus = a.event_bus,
                      .session = a.history_session,
                      .cancel = a.request_cancel};
}

// `c` is a reference, so it must outlive this coroutine. window_task and newer_task keep it in
// their own frames and await the call before they return.
rt::Task<base::Result<fetch::HistoryFetchResult>> execute_rows_fetcher(
    const RowsCaptures& c, fetch::HistoryFetcher fetcher) {
  auto fetching = std::move(fetcher).execute();
  auto racing = helpers::cancelled_or(c.cancel, std::move(fetching));
  auto outcome = co_await std::move(racing);
  if (!outcome) co_return base::fail("history rows fetch cancelled by suspend");
  if (!*outcome) co_return std::move(outcome->error());
  fetch::HistoryFetchResult& result = **outcome;
  if (!result.photo_senders.empty()) {
    rt::Executor executor = co_await boost::asio::this_coro::executor;
    // The exchange leaves an empty list in the result, which is itself moved to the caller below.
    helpers::spawn_sender_photo_updates(executor, photo_session(c.session, result.is_group), c.bus,
                                        c.chat, std::exchange(result.photo_senders, {}));
  }
  co_return std::move(result);
}

// The missing cursor has one meaning in both places: it is sent to the actor as the new paging
// state and makes reached_latest true. With a cursor present, more rows may follow.
messages::HistoryRows record_newer_paging(const RowsCaptures& c, fetch::HistoryFetchResult result) {
  c.self.do_send(messages::UpdateNewerPaging{.key = c.chat, .newer_cursor = result.newer_cursor});
  return messages::HistoryRows{
      .messages = result.messages ? std::move(*result.messages) : std::vector<XmppMessage>{},
      .reached_latest = !result.newer_cursor};
}

rt::Task<base::Result<messages::HistoryRows>> window_task(RowsCaptures c,
                                                          fetch::HistoryFetcher fetcher) {
  auto executing = execute_rows_fetcher(c, std::move(fetcher));
  auto result = co_await std::move(executing);
  if (!result) co_return std::move(result.error());
  // No rows means that the anchor is not stored, lies in another chat, or the chat is empty.
  // Returning before both paging messages keeps the cursors of the view that is open now.
  if (!result->messages) co_return messages::HistoryRows{.reached_latest = false};
  c.self.do_send(messages::UpdateHistoryPaging{.key = c.chat,
                                               .oldest_ts = result->oldest_ts,
                                               .archive_cursor = result->archive_cursor,
                                               .before_uid = result->before_uid,
                                               .archive_complete = result->archive_complete});
  // A window moves both ends of the paging state: the older end was sent just above, the newer end
  // is sent by this call.
  co_return record_newer_paging(c, std::move(*result));
}

rt::Task<base::Result<messages::HistoryRows>> newer_task(RowsCaptures c,
                                                         fetch::HistoryFetcher fetcher) {
  auto executing = execute_rows_fetcher(c, std::move(fetcher));
  auto result = co_await std::move(executing);
  if (!result) co_return std::move(result.error());
  // Only the newer end moves here, so scrolling down does not disturb the cursors used for older
  // pages.
  co_return record_newer_paging(c, std::move(*result));
}

// The stored rows of the chat from `after` on (the newest without it), page by page.
rt::Task<std::vector<XmppMessage>> refresh_chat_tail(std::string account,
                                                     messages::RefreshChatTail m,
                                                     chat_state::ChatStateAddress chat_state,
                                                     fetch::HistorySessionSource source) {
  std::vector<XmppMessage> rows;
  auto found = source ? source() : base::Result<std::shared_ptr<fetch::HistorySession>>(nullptr);
  if (!found || !*found) co_return rows;
  const std::string own_bare = account.substr(0, account.find('/'));
  auto asking_account = (*found)->account_jid();
  const std::string session_account = co_await std::move(asking_account);
  auto asking_info = chat_state::cached_chat_info(chat_state, m.chat);
  const tessarin_core::models::ChatInfoPayload info = co_await std::move(asking_info);
  const bool is_group = info.chat.is_group;
  const std::string room_nick = info.chat.room_nick.value_or(std::string());
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return rows;
  std::unordered_set<std::string> seen;
  // Moves up to the greatest timestamp met so far. Without a start, the first page is asked
  // without after_ts and gives the newest rows; their greatest timestamp is then where the second
  // page begins.
  std::optional<std::int64_t> after = m.after;
  for (int page_count = 0; page_count < kTailPages; ++page_count) {
    std::map<std::string, std::string> params;
    if (is_group) params["types"] = "groupchat";
    if (after) params["after_ts"] = std::to_string(*after);
    auto reading =
        fetch::history_get(*pool, session_account, m.chat.str(), std::move(params), kTailPageSize);
    auto page = co_await std::move(reading);
    if (!page) {
      base::log::warn(kHandlersChatLogTarget, "RefreshChatTail history_get failed chat={} err={}",
                      m.chat.str(), page.error().to_string());
      break;
    }
    if (page->empty()) break;
    std::size_t kept = 0;
    const std::size_t count = page->size();
    for (XmppMessage& row : *page) {
      // The timestamp is read before push_unique takes the row by move. The maximum is used so
      // that a row with an earlier time cannot pull the position back.
      after = after ? std::max(*after, row.timestamp_unix) : row.timestamp_unix;
      tessarin_proto::wire::message::apply_room_identity(row, own_bare, room_nick);
      // Pages are placed by timestamp alone, so rows that share a second can come again; `seen`
      // drops them.
      if (helpers::push_unique(rows, seen, std::move(row))) ++kept;
    }
    // A page of 37 rows is short and therefore the last. A full page that adds nothing new also
    // ends the loop, since the same rows would come back until the page limit.
    if (count < static_cast<std::size_t>(kTailPageSize) || kept == 0) break;
  }
  auto loading = helpers::batch_load_sender_photos(session_account, rows);
  const helpers::SenderPhotos photos = co_await std::move(loading);
  // When the account does not parse as a bare JID, the rows are returned without photos; the
  // refresh itself goes on.
  if (auto own = xmpp::BareJid::parse(session_account)) {
    for (XmppMessage& row : rows)
      row = helpers::with_cached_sender_photo(std::move(row), photos, *own);
  }
  co_return rows;
}

rt::Task<void> refresh_tail_task(std::string account, messages::RefreshChatTail m,
                                 chat_state::ChatStateAddress chat_state,
                                 fetch::HistorySessionSource source,
                                 rt::Addr<events::EventBus> bus) {
  // `m` is copied into the call and not moved, because the log line below still reads its chat and
  // its start.
  auto refreshing = refresh_chat_tail(account, m, chat_state, std::move(source));
  std::vector<XmppMessage> rows = co_await std::move(refreshing);
  // Covers a missing session, an unopened database and a chat without new rows alike: nothing is
  // published.
  if (rows.empty()) co_return;
  base::log::debug(kHandlersChatLogTarget, "RefreshChatTail chat={} rows={} after={}", m.chat.str(),
                   rows.size(),
                   m.after ? "Some(" + std::to_string(*m.after) + ")" : std::string("None"));
  // The event carries no nicks or identities: the mention vocabulary is read by the fetcher, for
  // the initial load of a room.
  auto publishing = helpers::publish_history_event(
      events::MessageHistoryReceived{
          .messages = helpers::with_reply_text_from_batch(std::move(rows)),
          .mention_nicks = {},
          .mention_identities = std::nullopt},
      bus);
  co_await std::move(publishing);
}

// Finds the quoted row's uid first, loads the full row by it and returns its sender with its text.
// A missing row or a row without text is an empty answer; database failures are errors.
rt::Task<base::Result<std::optional<messages::ReplyContextBody>>> load_reply_body_from_history(
    std::string account, chat_state::ChatStateAddress chat_state, ChatId chat,
    std::string target_id) {
  // An empty id would match stored rows whose origin_id is empty, since the one-to-one query below
  // does not rule those out.
  if (target_id.empty()) co_return std::nullopt;
  auto asking_info = chat_state::cached_chat_info(chat_state, chat);
  const bool is_group = (co_await std::move(asking_info)).chat.is_group;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return base::fail("reply body db open failed: " + pool.error().to_string());
  const std::string chat_text = chat.str();
  // The lambda holds references to this coroutine's locals. They stay valid because the job is
  // awaited below, before the frame ends.
  auto looking = pool->run([&](SQLite::Database& db) -> base::Result<std::optional<XmppMessage>> {
    namespace sql = tessarin_data::db::sql;
    const auto uid_of = [](SQLite::Statement& row) { return sql::text(row, 0); };
    // In a room a reply is resolved by the stanza id alone; in a one-to-one chat the origin id or
    // the uid may match.
    auto uid = is_group
                   ? sql::first(db,
                                "SELECT uid FROM messages WHERE account = ?1 AND chat_id = ?2\n"
                                "         AND stanza_id = ?3 AND stanza_id != '' LIMIT 1",
                                uid_of, account, chat_text, target_id)
                   : sql::first(db,
                                "SELECT uid FROM messages WHERE account = ?1 AND chat_id = ?2\n"
                                "         AND (origin_id = ?3 OR uid = ?3) LIMIT 1",
                                uid_of, account, chat_text, target_id);
    if (!uid) return std::nullopt;
    return tessarin_data::db::message::load_message_by_id(db, account, chat_text, *uid);
  });
  auto found = co_await std::move(looking);
  if (!found) co_return base::fail("reply body lookup failed: " + found.error().to_string());
  if (!*found) co_return std::nullopt;
  const XmppMessage& row = **found;
  // A message without text, such as a file with a caption, is quoted by its caption.
  const std::string& text = row.text.empty() ? row.caption : row.text;
  if (text.empty()) co_return std::nullopt;
  co_return messages::ReplyContextBody{.sender_name = row.sender_name, .text = text};
}

}  // namespace

CommandActor& History::self() {
  // Valid only while this object is the History base of a CommandActor; a History standing alone
  // must not call it.
  return static_cast<CommandActor&>(*this);
}

rt::Task<base::Result<messages::HistoryPageResult>> History::handle(messages::RequestChatHistory m,
                                                                    CommandContext& ctx) {
  CommandActor& a = self();
  const std::string chat = m.chat.str();
  const bool initial = m.kind == messages::HistoryLoadKind::Initial;
  // Opening a chat forgets the earlier cursors, so the fetch starts again at the newest rows.
  if (initial) a.paging[chat] = PagingState{};
  // Taken as a copy, so the request is built from one state. For an older page of a chat with no
  // entry yet, operator[] adds an empty one.
  const PagingState entry = a.paging[chat];
  std::optional<std::int64_t> pending_push_ts;
  // The time is used twice: the fetcher widens its search of the recent archive with it, and the
  // page task clears the entry after success.
  if (initial && !a.push_received_jids.empty()) {
    auto found = a.push_received_jids.find(chat);
    if (found != a.push_received_jids.end()) pending_push_ts = found->second;
  }
  fetch::HistoryFetchKind kind = fetch::Initial{};
  if (!initial) kind = fetch::Older{};
  fetch::HistoryFetcher fetcher(
      fetch::HistoryFetchRequest{.before_ts = entry.oldest_ts,
                                 .pending_push_ts = pending_push_ts,
                                 .kind = std::move(kind),
                                 .chat_jid = chat,
                                 .archive_cursor = entry.archive_cursor,
                                 .before_uid = entry.before_uid,
                                 .page_size = m.limit,
                                 .archive_complete = entry.archive_complete},
      fetch_context(a, true));
  PageCaptures captures{.chat = chat,
                        .account = a.account,
                        .bus = a.event_bus,
                        .self = ctx.address(),
                        .initial = initial,
                        .pending_push_ts = pending_push_ts,
                        .session = a.history_session,
                        .cancel = a.request_cancel};
  auto paging = history_page_task(std::move(captures), std::move(fetcher));
  co_return co_await std::move(paging);
}

rt::Task<void> History::handle(messages::RefreshChatTail m, CommandContext&) {
  const CommandActor& a = self();
  auto refreshing =
      refresh_tail_task(a.account, std::move(m), a.chat_state, a.history_session, a.event_bus);
  co_await std::move(refreshing);
}

rt::Task<base::Result<std::optional<messages::ReplyContextBody>>> History::handle(
    messages::RequestReplyBodyFromHistory m, CommandContext&) {
  const CommandActor& a = self();
  auto loading = load_reply_body_from_history(a.account, a.chat_state, std::move(m.chat),
                                              std::move(m.target_id));
  co_return co_await std::move(loading);
}

rt::Task<base::Result<messages::HistoryRows>> History::handle(messages::RequestHistoryWindow m,
                                                              CommandContext& ctx) {
  const CommandActor& a = self();
  fetch::HistoryFetcher fetcher = new_rows_fetcher(a, m.chat, m.limit, fetch::Window{m.target});
  RowsCaptures captures = rows_captures(a, ctx, m.chat);
  auto windowing = window_task(std::move(captures), std::move(fetcher));
  co_return co_await std::move(windowing);
}

rt::Task<base::Result<messages::HistoryRows>> History::handle(messages::RequestNewerHistory m,
                                                              CommandContext& ctx) {
  const CommandActor& a = self();
  auto found = a.paging.find(m.chat.str());
  // Without a cursor the view already ends at the latest stored row, or no window was loaded. The
  // answer is given at once, without reading the database.
  if (found == a.paging.end() || !found->second.newer_cursor) {
    co_return messages::HistoryRows{.reached_latest = true};
  }
  fetch::HistoryFetcher fetcher =
      new_rows_fetcher(a, m.chat, m.limit, fetch::Newer{*found->second.newer_cursor});
  RowsCaptures captures = rows_captures(a, ctx, m.chat);
  auto fetching = newer_task(std::move(captures), std::move(fetcher));
  co_return co_await std::move(fetching);
}

}  // namespace tessarin_app::commands
