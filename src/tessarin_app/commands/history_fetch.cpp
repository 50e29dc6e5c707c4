/*
 * Loads a stretch of a chat's history from the local database and, when that runs short, fills the
 * database from the server archive and reads on. execute() sets the order: session and chat data
 * first, because the reads need the account, the room flag and the target count; then the local
 * rows; then the archive; and last photos, reply texts and reactions. The steps share the
 * fetcher's members, above all `messages` with `seen_ids`, the count of rows taken and the
 * cursors. Archive pages are never shown directly: they are stored, and the rows are then read
 * from the database.
 */
#include "tessarin_app/commands/history_fetch.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_app/commands/helpers/history_rows.hpp"
#include "tessarin_app/commands/helpers/message_list.hpp"
#include "tessarin_app/commands/helpers/stored_message.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_reaction.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/wire/message.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::commands::history_fetch {
namespace {

namespace sql = tessarin_data::db::sql;
using tessarin_core::models::OccupantMentionIdentity;
using tessarin_core::models::XmppMessage;

// Thirty days: 30 * 86400 = 2592000.
constexpr std::int64_t kAbsentNickWindowSeconds = 2592000;
constexpr std::size_t kAbsentNickLimit = 50;
// The initial walk is kept shorter than the one for older pages, as it runs within the time budget
// while a chat is being opened.
constexpr std::uint32_t kInitialArchivePages = 2;
constexpr std::uint32_t kOlderArchivePages = 6;
constexpr int kRecentSweepPages = 6;

// Clamps at the lowest value in place of wrapping round. The callers subtract positive spans, so
// an overflow can only go downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

// The texts of a JSON list of texts; empty for anything else.
std::vector<std::string> json_text_list(const std::string& text) {
  // With exceptions turned off, broken JSON gives a discarded value; that is not an array, so it
  // ends in the empty list below.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // One item of another type voids the whole list: ["ann", 3] gives no texts, not one.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The rows of the session client as the history uses them.
class ClientHistorySession final : public HistorySession {
 public:
  explicit ClientHistorySession(tessarin_session::session::Client client)
      : client_(std::move(client)) {}
  rt::Task<std::string> own_jid() override {
    auto asking = client_.get_own_jid();
    co_return co_await std::move(asking);
  }
  rt::Task<std::string> account_jid() override {
    auto asking = client_.current_known_profile();
    co_return co_await std::move(asking);
  }
  rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> mam_sync(
      std::string archive_jid, std::string account_jid,
      std::map<std::string, std::string> filters) override {
    auto querying = client_.mam_sync_for_session(std::move(archive_jid), std::move(account_jid),
                                                 std::move(filters));
    co_return co_await std::move(querying);
  }
  rt::Task<base::Result<std::map<std::string, std::string>>> contact_avatars(
      std::vector<std::string> jids) override {
    auto asking = client_.contact_avatars_bulk(std::move(jids));
    co_return co_await std::move(asking);
  }
  // This request and the next return nothing, so the caller cannot learn from them whether the
  // fetch succeeded.
  void fetch_contact_avatar(std::string jid) override {
    client_.fetch_contact_avatar(std::move(jid));
  }
  void fetch_contact_languages(std::string jid) override {
    client_.fetch_contact_languages(std::move(jid));
  }

 private:
  tessarin_session::session::Client client_;
};

// What an archive page tells the walk: how many messages it stored, whether the archive has
// nothing older, and the id to page back from.
struct ArchivePage {
  std::uint32_t ingested = 0;
  bool complete = false;
  std::string next;
};

// The first id of a page belongs to its oldest message, so it is the id before which the next
// older page is asked.
ArchivePage archive_page(const tessarin_proto::models::MamSyncResult& result) {
  return ArchivePage{
      .ingested = result.count, .complete = result.complete, .next = result.first_id};
}

}  // namespace

HistorySessionSource client_history_session() {
  // The client is looked up at each call and not when the source is made, so one source can serve
  // across logins and fails while no client exists.
  return []() -> base::Result<std::shared_ptr<HistorySession>> {
    auto client = tessarin_session::session::Client::session();
    if (!client) return std::move(client.error());
    return std::shared_ptr<HistorySession>(
        std::make_shared<ClientHistorySession>(std::move(*client)));
  };
}

// Picks one of two reads. With an after time it reads forward from there and ignores before_uid;
// otherwise it reads backward from the row that before_uid names, or from the newest row when
// there is no such anchor.
rt::Task<base::Result<std::vector<XmppMessage>>> history_get(
    tessarin_data::db::Pool pool, std::string account, std::string chat,
    std::map<std::string, std::string> params, std::int32_t limit) {
  namespace store = tessarin_data::db::message;
  store::PageAnchor anchor{.limit = limit};
  bool after = false;
  if (auto ts = tessarin_session::session::history_after_ts(params)) {
    anchor.ts = *ts;
    after = true;
  }
  if (!after) {
    auto found = params.find("before_uid");
    if (found != params.end() && !found->second.empty()) {
      auto looking = commands::helpers::load_account_message(pool, account, found->second);
      auto row = co_await std::move(looking);
      // A failed lookup is only logged. The anchor then stays unset, as it does for an id that is
      // not stored, and the newest page is read.
      if (!row) {
        base::log::warn(kHistoryFetchLogTarget,
                        "history_get: load_message_by_id failed uid={} err={}", found->second,
                        row.error().to_string());
      } else if (*row) {
        anchor.ts = (*row)->timestamp_unix;
        // The row's own uid is used in place of the given text, because the lookup also accepts a
        // stanza id or an origin id.
        anchor.uid = (*row)->id;
      }
    }
  }
  auto reading = after ? store::load_messages_after(pool, account, chat, anchor)
                       : store::load_messages_before(pool, account, chat, anchor);
  auto page = co_await std::move(reading);
  if (!page) co_return base::fail("history_get db error: " + page.error().to_string());
  co_return std::move(*page);
}

// Rows come oldest first, so the first one with a uid is the oldest that can serve as a cursor;
// rows without a uid are passed over.
std::optional<std::string> old_uid(const std::vector<XmppMessage>& rows) {
  for (const XmppMessage& row : rows) {
    if (!row.id.empty()) return row.id;
  }
  return std::nullopt;
}

// The same walk as in old_uid but for the server's id, which gives the archive walk its starting
// point.
std::optional<std::string> oldest_stanza_id(const std::vector<XmppMessage>& rows) {
  for (const XmppMessage& row : rows) {
    if (!row.stanza_id.empty()) return row.stanza_id;
  }
  return std::nullopt;
}

HistoryFetcher::HistoryFetcher(HistoryFetchRequest request, CommandActorCtx context)
    : before_ts(request.before_ts),
      oldest_ts(request.before_ts),
      pending_push_ts(request.pending_push_ts),
      kind(std::move(request.kind)),
      ctx(std::move(context)),
      chat_jid(std::move(request.chat_jid)),
      archive_cursor(std::move(request.archive_cursor)),
      before_uid(std::move(request.before_uid)),
      page_size(request.page_size),
      archive_complete(request.archive_complete) {}

rt::Task<base::Result<tessarin_data::db::Pool>> HistoryFetcher::read_pool() const {
  auto opening = tessarin_data::db::open_read();
  co_return co_await std::move(opening);
}

// Reads backward from before_uid, page by page, until the target is met or the store has nothing
// older. It continues from the members as they stand, so a second call after an archive page adds
// rows and does not repeat those already taken.
rt::Task<base::Result<void>> HistoryFetcher::load_from_local_history() {
  std::optional<std::string> cursor = before_uid;
  auto opening = read_pool();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  while (loaded_count < target_count) {
    std::map<std::string, std::string> page_params = params;
    if (cursor && !cursor->empty()) page_params["before_uid"] = *cursor;
    auto reading = history_get(*pool, account_jid, chat_jid, std::move(page_params), page_size);
    auto page = co_await std::move(reading);
    if (!page) {
      base::log::warn(kHistoryFetchLogTarget,
                      "RequestChatHistory history_get failed chat={} err={}", chat_jid,
                      page.error().to_string());
      co_return std::move(page.error());
    }
    // Only an empty page or a cursor that cannot advance marks the store as exhausted. Stopping at
    // the target leaves the flag as it was.
    if (page->empty()) {
      local_exhausted = true;
      co_return base::ok();
    }
    // A page larger than what is still wanted gives its newest rows, next to those already
    // taken, and the cursors move over the taken rows only: the older rest is read next time.
    const std::size_t wanted = target_count - loaded_count;
    // With a target of 50, 30 rows taken and a page of 50, `wanted` is 20: the 30 oldest rows at
    // the front are erased and the 20 newest stay.
    if (page->size() > wanted) {
      page->erase(page->begin(), page->end() - static_cast<std::ptrdiff_t>(wanted));
    }
    const std::optional<std::string> oldest_id = old_uid(*page);
    // front() is valid here: the page was not empty, and the loop condition makes `wanted` at
    // least 1, so the erase leaves a row.
    std::int64_t smallest = page->front().timestamp_unix;
    for (const XmppMessage& row : *page) smallest = std::min(smallest, row.timestamp_unix);
    oldest_ts = oldest_ts ? std::min(*oldest_ts, smallest) : smallest;
    // A page without any uid leaves the last known cursor in place.
    if (oldest_id) before_uid = oldest_id;
    if (auto stanza = history_fetch::oldest_stanza_id(*page)) oldest_stanza_id = std::move(stanza);
    for (XmppMessage& row : *page) {
      tessarin_proto::wire::message::apply_room_identity(row, own_jid, room_nick);
      // A row counts towards the target even when push_unique refuses it, so `messages` can hold
      // fewer rows than loaded_count. The cursor has passed that row in either case.
      commands::helpers::push_unique(messages, seen_ids, std::move(row));
      ++loaded_count;
    }
    // Without a new uid the next read would return this same page again, so the loop stops here.
    if (!oldest_id || oldest_id == cursor) {
      local_exhausted = true;
      co_return base::ok();
    }
    cursor = oldest_id;
  }
  co_return base::ok();
}

// For rows that were already chosen by a window or a newer read. Unlike the local paging loop, it
// counts only the rows that were added.
void HistoryFetcher::add_loaded(std::vector<XmppMessage> rows) {
  for (XmppMessage& row : rows) {
    tessarin_proto::wire::message::apply_room_identity(row, own_jid, room_nick);
    if (commands::helpers::push_unique(messages, seen_ids, std::move(row))) ++loaded_count;
  }
}

// Reads the reactions of all rows in one query and assigns them by target id. A failure leaves the
// rows as they are, since history without reactions is still worth showing.
rt::Task<void> HistoryFetcher::add_reactions(std::vector<XmppMessage>& rows) const {
  namespace reaction = tessarin_data::db::reaction;
  auto opening = tessarin_data::db::open_read();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  std::vector<std::string> ids;
  for (const XmppMessage& row : rows) {
    // A reaction may be stored under any of the three ids of its message, so all that are not
    // empty are asked for.
    for (const std::string* id : {&row.id, &row.origin_id, &row.stanza_id}) {
      if (!id->empty()) ids.push_back(*id);
    }
  }
  if (ids.empty()) co_return;
  const std::string query =
      "SELECT target_id, sender, sender_name, is_outgoing, emojis_json\n"
      "         FROM message_reactions\n"
      "         WHERE account = ? AND chat_id = ? AND target_id IN (" +
      sql::placeholders(ids.size()) + ")\n         ORDER BY target_id, sender ASC";
  auto reading =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<reaction::StoredReaction>> {
        SQLite::Statement statement(db, query);
        statement.bind(1, account_jid);
        statement.bind(2, chat_jid);
        // Account and chat take parameters 1 and 2, so the ids begin at 3: four ids fill 3 to 6.
        // The number of placeholders comes from the same list and must stay equal to it.
        for (std::size_t i = 0; i < ids.size(); ++i)
          statement.bind(static_cast<int>(i + 3), ids[i]);
        std::vector<reaction::StoredReaction> stored;
        while (statement.executeStep()) {
          stored.push_back(reaction::StoredReaction{
              .target_id = statement.getColumn(0).getString(),
              .sender = statement.getColumn(1).getString(),
              .sender_name = statement.getColumn(2).getString(),
              .is_outgoing = statement.getColumn(3).getInt64() != 0,
              .emojis = json_text_list(statement.getColumn(4).getString()),
          });
        }
        return stored;
      });
  auto stored = co_await std::move(reading);
  if (!stored) co_return;
  std::map<std::string, reaction::ReactionAggregate> aggregates;
  // Gives each asked id an entry first; the targets that have stored rows replace theirs below.
  for (const std::string& id : ids) aggregates.emplace(id, reaction::aggregate_rows({}));
  std::map<std::string, std::vector<reaction::StoredReaction>> by_target;
  for (auto& row : *stored) by_target[row.target_id].push_back(std::move(row));
  for (const auto& [target, list] : by_target) aggregates[target] = reaction::aggregate_rows(list);
  for (XmppMessage& row : rows) {
    // The ids are tried in the order uid, origin id, stanza id, and the first with reactions wins.
    // Reactions stored under two ids of one message are not merged.
    for (const std::string* id : {&row.id, &row.origin_id, &row.stanza_id}) {
      if (id->empty()) continue;
      auto found = aggregates.find(*id);
      if (found == aggregates.end() || !found->second.has_reactions) continue;
      row.reactions = found->second.reactions;
      row.reaction_details = found->second.reaction_details;
      row.our_reaction = found->second.our_reaction;
      row.has_reactions = true;
      break;
    }
  }
}

// Must run first: the database reads use account_jid and the room identity uses own_jid. Without a
// session all three names fall back to the account of the context, and `session` stays null, which
// turns off the archive steps.
rt::Task<void> HistoryFetcher::resolve_session() {
  auto found =
      ctx.session
          ? ctx.session()
          : base::Result<std::shared_ptr<HistorySession>>(base::fail("no active XMPP session"));
  if (found && *found) {
    session = std::move(*found);
    auto asking_jid = session->own_jid();
    own_full_jid = co_await std::move(asking_jid);
    auto asking_account = session->account_jid();
    account_jid = co_await std::move(asking_account);
    // Drops the resource after the slash; a JID without one is kept whole.
    own_jid = own_full_jid.substr(0, own_full_jid.find('/'));
    co_return;
  }
  base::log::debug(kHistoryFetchLogTarget,
                   "RequestChatHistory no session, local-only load chat={} err={}", chat_jid,
                   found ? std::string("none") : found.error().to_string());
  own_full_jid = ctx.account;
  own_jid = ctx.account;
  account_jid = ctx.account;
}

// Needs account_jid from resolve_session and prepares what the reads depend on: the room flag, the
// nick, the filter and the target. If the chat has no row or the read fails, it is treated as a
// one-to-one chat.
rt::Task<void> HistoryFetcher::resolve_chat_meta() {
  room_nick.clear();
  is_group = false;
  auto opening = read_pool();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kHistoryFetchLogTarget,
                    "resolve_chat_meta read pool unavailable chat={} err={}", chat_jid,
                    pool.error().to_string());
  } else {
    auto reading = pool->run(
        [&](SQLite::Database& db) -> base::Result<std::optional<std::pair<bool, std::string>>> {
          return sql::first(
              db, "SELECT is_group, room_nick FROM chats WHERE account = ?1 AND id = ?2 LIMIT 1",
              [](SQLite::Statement& row) {
                return std::pair<bool, std::string>(
                    row.getColumn(0).getInt64() != 0,
                    row.getColumn(1).isNull() ? std::string() : row.getColumn(1).getString());
              },
              account_jid, chat_jid);
        });
    auto meta = co_await std::move(reading);
    if (!meta) {
      base::log::warn(kHistoryFetchLogTarget, " resolve_chat_meta db helper failed chat={} err={}",
                      chat_jid, meta.error().to_string());
    } else if (*meta) {
      is_group = (*meta)->first;
      room_nick = (*meta)->second;
    }
  }
  params.clear();
  if (is_group) params["types"] = "groupchat";
  // A negative size becomes 0, so nothing is loaded. Cast directly, -1 would become 4294967295 and
  // the loop would read the whole chat.
  target_count = page_size < 0 ? 0 : static_cast<std::uint32_t>(page_size);
  oldest_ts = before_ts;
}

// Gathers the names that can be mentioned in a room: occupants now present, then those seen within
// thirty days, without the room's own names. The identities are read apart, for all known
// occupants and without a time limit.
rt::Task<void> HistoryFetcher::load_mention_vocabulary() {
  mention_nicks.clear();
  // Set to an empty list and not to nothing, so a room whose reads fail still reports a list.
  mention_identities = std::vector<OccupantMentionIdentity>{};
  auto opening = read_pool();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto reading_present =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
        return sql::collect(
            db, "SELECT nick FROM muc_occupants WHERE account = ?1 AND room_jid = ?2 ORDER BY nick",
            [](SQLite::Statement& row) { return row.getColumn(0).getString(); }, account_jid,
            chat_jid);
      });
  auto present = co_await std::move(reading_present);
  if (!present) {
    base::log::warn(kHistoryFetchLogTarget, "initial mention nick load failed chat={} err={}",
                    chat_jid, present.error().to_string());
    // The failure is replaced by an empty list, so the absent occupants are still offered.
    present = std::vector<std::string>{};
  }
  std::vector<std::string> nicks = *present;

  struct Candidate {
    std::vector<std::string> nicks;
  };
  const std::int64_t since =
      saturating_sub(tessarin_core::time::now_unix(), kAbsentNickWindowSeconds);
  auto reading_absent =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<Candidate>> {
        return sql::collect(
            db,
            "SELECT occupant_id, nicks_json, real_jid FROM muc_occupant_identifiers\n"
            "         WHERE account = ?1 AND room_jid = ?2 AND last_seen_at >= ?3\n"
            "         ORDER BY last_seen_at DESC",
            [](SQLite::Statement& row) {
              return Candidate{json_text_list(row.getColumn(1).getString())};
            },
            account_jid, chat_jid, since);
      });
  auto absent = co_await std::move(reading_absent);
  if (!absent) {
    base::log::warn(kHistoryFetchLogTarget, "absent mention nick load failed chat={} err={}",
                    chat_jid, absent.error().to_string());
  } else {
    std::vector<Candidate> candidates = std::move(*absent);
    // The most recently seen occupant that used a present nick is the one under it now.
    for (const std::string& nick : *present) {
      // For the present nick "ann", the first candidate whose list holds "ann" is removed. An
      // occupant seen earlier with the nicks ann and kim stays, and is offered as "kim".
      auto holder = std::ranges::find_if(candidates, [&](const Candidate& c) {
        return std::ranges::find(c.nicks, nick) != c.nicks.end();
      });
      if (holder != candidates.end()) candidates.erase(holder);
    }
    std::set<std::string> taken;
    std::vector<std::string> absent_nicks;
    for (const Candidate& candidate : candidates) {
      // The limit counts accepted nicks, so candidates that are skipped as empty or repeated do
      // not use it up.
      if (absent_nicks.size() >= kAbsentNickLimit) break;
      if (candidate.nicks.empty() || candidate.nicks.back().empty()) continue;
      // An occupant is offered under the last nick of its list; `taken` keeps two occupants with
      // the same last nick from giving it twice.
      if (!taken.insert(candidate.nicks.back()).second) continue;
      absent_nicks.push_back(candidate.nicks.back());
    }
    nicks.insert(nicks.end(), absent_nicks.begin(), absent_nicks.end());
  }
  auto loading_chat = tessarin_data::db::chat::load_chat(*pool, account_jid, chat_jid);
  auto chat = co_await std::move(loading_chat);
  // When the chat cannot be loaded, the nicks are kept unfiltered.
  if (chat && *chat) {
    nicks = commands::helpers::exclude_muc_display_names(std::move(nicks), (*chat)->room_title,
                                                         (*chat)->name);
  }
  mention_nicks = std::move(nicks);

  auto reading_identities =
      pool->run([&](SQLite::Database& db) -> base::Result<std::vector<OccupantMentionIdentity>> {
        return sql::collect(
            db,
            "SELECT room_jid, occupant_id, nicks_json, real_jid FROM muc_occupant_identifiers\n"
            "         WHERE account = ?1 AND room_jid = ?2\n"
            "         ORDER BY occupant_id",
            [](SQLite::Statement& row) {
              OccupantMentionIdentity identity{
                  .occupant_id = row.getColumn(1).getString(),
                  .nicks = json_text_list(row.getColumn(2).getString())};
              if (!row.getColumn(3).isNull()) {
                // A real JID that does not parse is left out, while the occupant keeps its id and
                // nicks.
                if (auto jid = xmpp::BareJid::parse(row.getColumn(3).getString())) {
                  identity.real_jid = std::move(*jid);
                }
              }
              return identity;
            },
            account_jid, chat_jid);
      });
  auto identities = co_await std::move(reading_identities);
  // On failure the empty list set at the start stays in place.
  if (identities) mention_identities = std::move(*identities);
}

// Initial and older fetches page backward through load_from_local_history. A newer fetch reads one
// page after its cursor row, and a window reads rows around its anchor, or the newest ones without
// an anchor.
rt::Task<base::Result<void>> HistoryFetcher::read_rows() {
  namespace store = tessarin_data::db::message;
  if (std::holds_alternative<Initial>(kind) || std::holds_alternative<Older>(kind)) {
    auto loading = load_from_local_history();
    co_return co_await std::move(loading);
  }
  auto opening = read_pool();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::move(pool.error());
  if (const Newer* newer = std::get_if<Newer>(&kind)) {
    auto looking = commands::helpers::load_account_message(*pool, account_jid, newer->cursor);
    auto cursor_row = co_await std::move(looking);
    if (!cursor_row) co_return std::move(cursor_row.error());
    // A cursor whose row is gone is an error: without its time and uid there is no place to read
    // on from.
    if (!*cursor_row) {
      co_return base::fail("newer history cursor " + newer->cursor + " is no longer stored");
    }
    auto reading = store::load_messages_after(
        *pool, account_jid, chat_jid,
        store::PageAnchor{
            .ts = (*cursor_row)->timestamp_unix, .uid = (*cursor_row)->id, .limit = page_size});
    auto rows = co_await std::move(reading);
    if (!rows) co_return std::move(rows.error());
    newer_cursor = std::nullopt;
    // A full page means that more may follow: with a size of 50, 50 rows set the cursor and 49
    // clear it. If nothing follows after all, the next read is empty and clears it then. The check
    // for an empty page protects back() when the size is 0 or less.
    if (!rows->empty() && rows->size() >= static_cast<std::size_t>(std::max(page_size, 0))) {
      newer_cursor = rows->back().id;
    }
    // Moves the rows away, so the cursor has to be taken from them before this call.
    add_loaded(std::move(*rows));
    co_return base::ok();
  }
  const Window& window = std::get<Window>(kind);
  std::vector<XmppMessage> rows;
  if (!window.anchor) {
    // Two pages of the newest rows. The size is widened to 64 bits before it is doubled, so a
    // large 32-bit size cannot overflow.
    auto reading = store::load_messages_before(
        *pool, account_jid, chat_jid, store::PageAnchor{.limit = 2 * std::int64_t{page_size}});
    auto newest = co_await std::move(reading);
    if (!newest) co_return std::move(newest.error());
    rows = std::move(*newest);
  } else {
    auto looking = commands::helpers::load_account_message(*pool, account_jid, *window.anchor);
    auto anchor = co_await std::move(looking);
    if (!anchor) co_return std::move(anchor.error());
    // The lookup searches all chats of the account, so the chat is compared here. Leaving without
    // rows and without an error makes window_task answer with an empty list and keep the paging
    // state.
    if (!*anchor || (*anchor)->chat_id.str() != chat_jid) co_return base::ok();
    const store::PageAnchor at{
        .ts = (*anchor)->timestamp_unix, .uid = (*anchor)->id, .limit = page_size};
    auto reading_before = store::load_messages_before(*pool, account_jid, chat_jid, at);
    auto before = co_await std::move(reading_before);
    if (!before) co_return std::move(before.error());
    auto reading_after = store::load_messages_after(
        *pool, account_jid, chat_jid, store::PageAnchor{.ts = at.ts, .uid = at.uid, .limit = 10});
    auto after = co_await std::move(reading_after);
    if (!after) co_return std::move(after.error());
    // Ten rows are read after the anchor; ten found means more may follow. With a page size of 50
    // the window holds at most 50 + 1 + 10 = 61 rows.
    newer_cursor =
        after->size() == 10 ? std::optional<std::string>(after->back().id) : std::nullopt;
    // Joined in the order before, anchor, after, which keeps the list oldest first, as the cursor
    // functions below expect.
    rows = std::move(*before);
    rows.push_back(std::move(**anchor));
    for (XmppMessage& row : *after) rows.push_back(std::move(row));
  }
  // The cursors are worked out here because add_loaded empties the rows. Later older pages
  // continue from the window's oldest row.
  before_uid = old_uid(rows);
  oldest_ts = std::nullopt;
  for (const XmppMessage& row : rows) {
    oldest_ts = oldest_ts ? std::min(*oldest_ts, row.timestamp_unix) : row.timestamp_unix;
  }
  oldest_stanza_id = history_fetch::oldest_stanza_id(rows);
  // The earlier archive position belonged to another stretch of the history, so the archive walk
  // has to begin anew from this window.
  archive_cursor.clear();
  archive_complete = false;
  add_loaded(std::move(rows));
  co_return base::ok();
}

// Starts the local load again from the newest rows, because newly stored messages can lie between
// those already taken. The archive cursor and its complete flag are kept. A failure is only
// logged, and whatever was read by then is used.
rt::Task<void> HistoryFetcher::reset_and_reread(std::string_view failure) {
  messages.clear();
  seen_ids.clear();
  before_uid = std::nullopt;
  oldest_stanza_id = std::nullopt;
  loaded_count = 0;
  local_exhausted = false;
  oldest_ts = before_ts;
  auto loading = load_from_local_history();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    base::log::warn(kHistoryFetchLogTarget, "{} chat={} err={}", failure, chat_jid,
                    loaded.error().to_string());
  }
}

rt::Task<void> HistoryFetcher::recent_history_sweep() {
  std::int64_t start = saturating_sub(tessarin_core::time::now_unix(), 86400);
  // Reaches back a day, or to one hour before the push if that is earlier. A push two days old
  // gives now - 172800 - 3600 = now - 176400; a push one hour old leaves now - 86400.
  if (pending_push_ts) start = std::min(start, saturating_sub(*pending_push_ts, 3600));
  // A room is asked for its own archive. For a one-to-one chat no archive JID is given, and the
  // mam_with filter below narrows the query to the contact.
  const std::string archive_jid = is_group ? chat_jid : std::string();
  std::string before;
  std::uint32_t total = 0;
  for (int page = 0; page < kRecentSweepPages; ++page) {
    std::map<std::string, std::string> filters{{"mam_start", std::to_string(start)},
                                               {"rsm_before", before},
                                               {"rsm_max", std::to_string(page_size)}};
    if (!is_group) filters.emplace("mam_with", chat_jid);
    auto querying = session->mam_sync(archive_jid, account_jid, std::move(filters));
    auto result = co_await std::move(querying);
    if (!result) {
      base::log::warn(kHistoryFetchLogTarget, "recent MAM sweep failed chat={} err={}", chat_jid,
                      result.error().to_string());
      // Leaves the loop and not the method, so pages stored before the failure still count in
      // recent_ingested and lead to a new read.
      break;
    }
    const ArchivePage got = archive_page(*result);
    base::log::debug(kHistoryFetchLogTarget,
                     "recent MAM sweep chat={} start={} before={} ingested={} complete={}",
                     chat_jid, start, before, got.ingested, got.complete);
    total += got.ingested;
    // A missing id or the same id as before would ask for the same page again, so either ends the
    // sweep just as a complete archive does.
    if (got.complete || got.next.empty() || got.next == before) break;
    before = got.next;
  }
  recent_ingested = total;
}

// Walks the archive towards older messages, one page at a time, and reads the local store after
// each page. It stops as soon as the target is met, so the page limit is only the upper bound.
rt::Task<void> HistoryFetcher::sync_server_mam(std::uint32_t page_limit) {
  if (!session) co_return;
  // A cursor kept from an earlier fetch goes first. Otherwise the walk begins at the oldest loaded
  // message that the server knows by a stanza id.
  if (archive_cursor.empty()) archive_cursor = oldest_stanza_id.value_or(std::string());
  for (std::uint32_t pages = 0;
       pages < page_limit && !archive_complete && loaded_count < target_count; ++pages) {
    auto querying = commands::helpers::mam_sync_page(
        *session, commands::helpers::MamPageRequest{.chat_jid = chat_jid,
                                                    .account_jid = account_jid,
                                                    .before = archive_cursor,
                                                    .max = page_size,
                                                    .is_group = is_group});
    auto result = co_await std::move(querying);
    if (!result) {
      base::log::warn(kHistoryFetchLogTarget, "RequestChatHistory mam_sync failed chat={} err={}",
                      chat_jid, result.error().to_string());
      // Ends the walk for this fetch. The flag also goes into the result, so it becomes part of
      // the paging state sent to the actor.
      archive_complete = true;
      co_return;
    }
    const ArchivePage got = archive_page(*result);
    base::log::debug(kHistoryFetchLogTarget,
                     "mam_sync chat={} before={} ingested={} complete={} next={}", chat_jid,
                     archive_cursor, got.ingested, got.complete, got.next);
    archive_complete = got.complete;
    // The server gave no older position, so another query could not advance.
    if (got.next.empty() || got.next == archive_cursor) {
      archive_complete = true;
      co_return;
    }
    archive_cursor = got.next;
    // The page may have stored rows older than before_uid, so the earlier finding that the store
    // is exhausted no longer holds. The load below sets it again if nothing was added there.
    local_exhausted = false;
    auto loading = load_from_local_history();
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      base::log::warn(kHistoryFetchLogTarget,
                      "RequestChatHistory local re-read after mam_sync failed chat={} err={}",
                      chat_jid, loaded.error().to_string());
      archive_complete = true;
      co_return;
    }
  }
}

rt::Task<void> HistoryFetcher::initial_server_sweep() {
  if (tessarin_core::settings::force_mam_on_chat_open()) {
    auto sweeping = recent_history_sweep();
    co_await std::move(sweeping);
    // Without new rows the list already loaded is still right and the second read is spared.
    if (recent_ingested > 0) {
      auto rereading = reset_and_reread("local re-read after recent MAM sweep failed");
      co_await std::move(rereading);
    }
  }
  // Goes to the older archive only when the local store could not fill the page; a chat with
  // enough stored rows needs no walk.
  if (loaded_count < target_count && local_exhausted && !archive_complete) {
    auto syncing = sync_server_mam(kInitialArchivePages);
    co_await std::move(syncing);
  }
}

// Callable only on an rvalue, because it moves its members into the result: a fetcher is used
// once.
rt::Task<base::Result<HistoryFetchResult>> HistoryFetcher::execute() && {
  auto resolving_session = resolve_session();
  co_await std::move(resolving_session);
  auto resolving_chat = resolve_chat_meta();
  co_await std::move(resolving_chat);
  const bool initial = std::holds_alternative<Initial>(kind);
  if (initial && is_group) {
    auto loading = load_mention_vocabulary();
    co_await std::move(loading);
  }
  auto reading = read_rows();
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());

  // Shows the local rows at once, before any server query that may use up the whole budget.
  // `messages` is passed without a move, since the sweep and the final result still need it.
  if (initial && !messages.empty() && ctx.event_bus) {
    std::vector<XmppMessage> early = commands::helpers::with_reply_text_from_batch(messages);
    auto reacting = add_reactions(early);
    co_await std::move(reacting);
    ctx.event_bus->do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::MessageHistoryReceived{.messages = std::move(early),
                                                       .mention_nicks = mention_nicks,
                                                       .mention_identities = mention_identities}));
  }
  if (initial && session) {
    auto sweeping = initial_server_sweep();
    // One budget covers the whole sweep, that is the recent pages, the second read and the older
    // walk together.
    auto bounded = rt::timeout(std::move(sweeping), ctx.archive_budget);
    auto within = co_await std::move(bounded);
    if (!within) {
      base::log::debug(kHistoryFetchLogTarget,
                       "initial MAM sweep hit {}s budget chat={}; returning partial history",
                       std::chrono::duration_cast<std::chrono::seconds>(ctx.archive_budget).count(),
                       chat_jid);
      // The sweep can be stopped at any suspension, even just after the list was cleared for a new
      // read. Reading afresh gives a whole list again, with the rows that the finished archive
      // pages stored.
      auto rereading = reset_and_reread("local re-read after initial MAM budget timeout failed");
      co_await std::move(rereading);
    }
  }
  // Older pages turn to the server only when the store is used up and rows are still wanted. This
  // walk has no time budget of its own, only the page limit.
  if (std::holds_alternative<Older>(kind) && session && loaded_count < target_count &&
      local_exhausted && !archive_complete) {
    auto syncing = sync_server_mam(kOlderArchivePages);
    co_await std::move(syncing);
  }

  HistoryFetchResult result;
  // True only for an initial load that still has nothing to show while the archive may hold more.
  result.server_loading = initial && session && messages.empty() && loaded_count < target_count &&
                          local_exhausted && !archive_complete;
  // `messages` in the result stays unset when there are no rows; the page and window tasks test
  // for that.
  if (!messages.empty()) {
    result.received = static_cast<std::uint32_t>(messages.size());
    auto loading_photos = commands::helpers::batch_load_sender_photos(account_jid, messages);
    commands::helpers::SenderPhotos photos = co_await std::move(loading_photos);
    if (auto own = xmpp::BareJid::parse(account_jid)) {
      // Collected before the loop fills in the photos that are cached, so the caller can fetch the
      // others later.
      result.photo_senders = commands::helpers::uncached_sender_jids(messages, *own, photos);
      for (XmppMessage& row : messages) {
        row = commands::helpers::with_cached_sender_photo(std::move(row), photos, *own);
      }
    }
    std::vector<XmppMessage> rows =
        commands::helpers::with_reply_text_from_batch(std::move(messages));
    // Added again although the early event had them, because that event worked on its own list and
    // the sweep may have brought in more rows.
    auto reacting = add_reactions(rows);
    co_await std::move(reacting);
    result.messages = std::move(rows);
  }
  result.oldest_ts = oldest_ts;
  result.archive_cursor = std::move(archive_cursor);
  result.mention_nicks = std::move(mention_nicks);
  result.before_uid = std::move(before_uid);
  result.newer_cursor = std::move(newer_cursor);
  result.mention_identities = std::move(mention_identities);
  result.local_exhausted = local_exhausted;
  result.archive_complete = archive_complete;
  result.is_group = is_group;
  co_return result;
}

}  // namespace tessarin_app::commands::history_fetch
