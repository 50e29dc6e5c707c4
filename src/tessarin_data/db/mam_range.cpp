/*
 * Keeps the rows of mam_ranges, each a span of a server archive with a message id and a time at
 * both ends. Fetched pages enter through add_page or record_backward_page; ranges grow through
 * extend_start, extend_head and merge, and normalize joins those that overlap, leaving the
 * decision to collapse, which works in memory. The overloads on a connection do the work, and the
 * pool overloads, normalize aside, pass their arguments on to them through on_pool.
 */
#include "tessarin_data/db/mam_range.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_data/db/message_pool.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::mam_range {
namespace {

using message::detail::on_pool;

// A macro, so that the list joins the neighbouring string literals at compile time. new_range
// looks columns up by these names; change both together.
#define TESSARIN_RANGE_COLUMNS "id, from_id, from_ts, to_id, to_ts, reached_archive_start"

// The row a statement with RETURNING gives; fails when it gives none (no such range).
template <class... Values>
MamRange returned(SQLite::Database& db, const char* text, std::int64_t id,
                  const Values&... values) {
  // The id is bound as ?1 and the values follow from ?2. An UPDATE that matches no row is no error
  // to SQLite, so the empty result is what shows a missing id.
  auto range = sql::first(db, text, new_range, id, values...);
  if (!range) throw SQLite::Exception("no archive range with id " + std::to_string(id));
  return std::move(*range);
}

}  // namespace

// Column order does not matter here, but the query must select all six columns. The flag is stored
// as an integer.
MamRange new_range(SQLite::Statement& row) {
  return MamRange{
      .id = row.getColumn("id").getInt64(),
      .from_id = row.getColumn("from_id").getString(),
      .from_ts = row.getColumn("from_ts").getInt64(),
      .to_id = row.getColumn("to_id").getString(),
      .to_ts = row.getColumn("to_ts").getInt64(),
      .reached_archive_start = row.getColumn("reached_archive_start").getInt64() != 0,
  };
}

// collapse depends on this order. Among ranges with the same start, the one with the lowest id
// comes first and so survives.
std::vector<MamRange> load_ranges(SQLite::Database& db, const std::string& account,
                                  const std::string& archive) {
  return sql::collect(db,
                      "SELECT " TESSARIN_RANGE_COLUMNS
                      " FROM mam_ranges"
                      " WHERE account = ?1 AND archive_jid = ?2 ORDER BY from_ts ASC, id ASC",
                      new_range, account, archive);
}

rt::Task<base::Result<std::vector<MamRange>>> load_ranges(Pool pool, std::string account,
                                                          std::string archive) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archive = std::move(archive)](
                     SQLite::Database& db) { return load_ranges(db, account, archive); });
}

// Because the input is sorted by start, a range can only meet the last one kept, and one
// comparison each is enough. For 1-5, 3-8 and 6-10 with ids 1, 2 and 3, the first grows to 8 and
// then 10, absorbed is 2, 3 and changed is 1, 1.
Collapsed collapse(std::span<const MamRange> ranges) {
  Collapsed out;
  for (const MamRange& current : ranges) {
    if (out.kept.empty() || out.kept.back().to_ts < current.from_ts) {
      out.kept.push_back(current);
      continue;
    }
    MamRange& last = out.kept.back();
    bool changed = false;
    // A range that starts later never passes its flag on.
    if (current.from_ts == last.from_ts && current.reached_archive_start) {
      last.reached_archive_start = true;
      changed = true;
    }
    // False for a nested range: 15-20 inside 10-30 is absorbed without moving the end.
    if (last.to_ts < current.to_ts) {
      last.to_id = current.to_id;
      last.to_ts = current.to_ts;
      changed = true;
    }
    if (changed) out.changed.push_back(last.id);
    out.absorbed.push_back(current.id);
  }
  return out;
}

rt::Task<base::Result<std::vector<MamRange>>> normalize(Pool pool, std::string account,
                                                        std::string archive) {
  // A first look outside the write transaction, so that ranges already collapsed cost only a read.
  auto loaded = co_await pool.run([&](SQLite::Database& db) -> base::Result<Collapsed> {
    return collapse(load_ranges(db, account, archive));
  });
  if (!loaded) co_return std::move(loaded.error());
  // collapse adds to changed only where it also adds to absorbed, so here there is nothing to
  // rewrite either.
  if (loaded->absorbed.empty()) co_return std::move(loaded->kept);
  co_return co_await pool.transaction(
      [&](SQLite::Database& db) -> base::Result<std::vector<MamRange>> {
        // Again inside the write lock: another writer may have changed the rows meanwhile.
        Collapsed collapsed = collapse(load_ranges(db, account, archive));
        // Deletes come first because the account, archive and both end ids form a unique key. A
        // kept range that takes the end id of an absorbed one with the same start id would collide
        // with its row.
        for (std::int64_t id : collapsed.absorbed) {
          sql::execute(db, "DELETE FROM mam_ranges WHERE id = ?1", id);
        }
        for (const MamRange& kept : collapsed.kept) {
          // Walking kept instead of changed writes a range once even if its id was noted twice.
          // The start is not written because collapse never moves it.
          if (std::ranges::find(collapsed.changed, kept.id) == collapsed.changed.end()) continue;
          sql::execute(db,
                       "UPDATE mam_ranges SET to_id = ?2, to_ts = ?3, reached_archive_start = ?4"
                       " WHERE id = ?1",
                       kept.id, kept.to_id, kept.to_ts, kept.reached_archive_start);
        }
        return std::move(collapsed.kept);
      });
}

// The conflict clause needs a unique key over its four columns. MIN, MAX and OR let a stored span
// only grow: 8-22 on a stored 5-25 changes nothing. RETURNING gives a row for insert and update
// alike, so range holds a value.
MamRange add_page(SQLite::Database& db, const std::string& account, const std::string& archive,
                  const PageSpan& page) {
  auto range =
      sql::first(db,
                 "INSERT INTO mam_ranges (account, archive_jid, from_id, from_ts, to_id, to_ts,"
                 " reached_archive_start) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                 " ON CONFLICT(account, archive_jid, from_id, to_id) DO UPDATE SET"
                 " from_ts = MIN(from_ts, excluded.from_ts), to_ts = MAX(to_ts, excluded.to_ts),"
                 " reached_archive_start = reached_archive_start OR excluded.reached_archive_start"
                 " RETURNING " TESSARIN_RANGE_COLUMNS,
                 new_range, account, archive, page.from_id, page.from_ts, page.to_id, page.to_ts,
                 page.reached_archive_start);
  return std::move(range.value());
}

rt::Task<base::Result<MamRange>> add_page(Pool pool, std::string account, std::string archive,
                                          PageSpan page) {
  return on_pool(std::move(pool), [account = std::move(account), archive = std::move(archive),
                                   page = std::move(page)](SQLite::Database& db) {
    return add_page(db, account, archive, page);
  });
}

// SQLite evaluates the right-hand sides against the old row, so the CASE still sees the old
// from_ts. With a start of 5, a message at 9 moves nothing and one at 5 replaces the id only; the
// flag is combined in either case.
MamRange extend_start(SQLite::Database& db, std::int64_t id, const std::string& from_id,
                      std::int64_t from_ts, bool reached_archive_start) {
  return returned(db,
                  "UPDATE mam_ranges SET"
                  " from_id = CASE WHEN ?3 <= from_ts THEN ?2 ELSE from_id END,"
                  " from_ts = MIN(from_ts, ?3),"
                  " reached_archive_start = reached_archive_start OR ?4"
                  " WHERE id = ?1 RETURNING " TESSARIN_RANGE_COLUMNS,
                  id, from_id, from_ts, reached_archive_start);
}

rt::Task<base::Result<MamRange>> extend_start(Pool pool, std::int64_t id, std::string from_id,
                                              std::int64_t from_ts, bool reached_archive_start) {
  return on_pool(std::move(pool), [id, from_id = std::move(from_id), from_ts,
                                   reached_archive_start](SQLite::Database& db) {
    return extend_start(db, id, from_id, from_ts, reached_archive_start);
  });
}

// Mirrors extend_start: with an end of 25, a message at 24 changes nothing.
MamRange extend_head(SQLite::Database& db, std::int64_t id, const std::string& to_id,
                     std::int64_t to_ts) {
  return returned(db,
                  "UPDATE mam_ranges SET"
                  " to_id = CASE WHEN ?3 >= to_ts THEN ?2 ELSE to_id END,"
                  " to_ts = MAX(to_ts, ?3)"
                  " WHERE id = ?1 RETURNING " TESSARIN_RANGE_COLUMNS,
                  id, to_id, to_ts);
}

rt::Task<base::Result<MamRange>> extend_head(Pool pool, std::int64_t id, std::string to_id,
                                             std::int64_t to_ts) {
  return on_pool(std::move(pool), [id, to_id = std::move(to_id), to_ts](SQLite::Database& db) {
    return extend_head(db, id, to_id, to_ts);
  });
}

// Only the start and flag of the absorbed range carry over, not its end, so it should be the older
// of the two. Deleting it first frees its key, which the survivor would otherwise hit if both had
// the same end id.
MamRange merge(SQLite::Database& db, const MamRange& absorbed, std::int64_t survivor_id) {
  return immediate(db,
                   [&](SQLite::Database& tx) -> base::Result<MamRange> {
                     sql::execute(tx, "DELETE FROM mam_ranges WHERE id = ?1", absorbed.id);
                     return extend_start(tx, survivor_id, absorbed.from_id, absorbed.from_ts,
                                         absorbed.reached_archive_start);
                   })
      .value();
}

rt::Task<base::Result<MamRange>> merge(Pool pool, MamRange absorbed, std::int64_t survivor_id) {
  return on_pool(std::move(pool),
                 [absorbed = std::move(absorbed), survivor_id](SQLite::Database& db) {
                   return merge(db, absorbed, survivor_id);
                 });
}

void record_backward_page(SQLite::Database& db, const std::string& account,
                          const std::string& archive, const std::string& anchor_id,
                          const PageSpan& page) {
  // Lookup and write share a transaction so that no other writer can change the anchored range in
  // between.
  immediate(db, [&](SQLite::Database& tx) -> base::Result<void> {
    auto anchored = sql::first(tx,
                               "SELECT " TESSARIN_RANGE_COLUMNS
                               " FROM mam_ranges"
                               " WHERE account = ?1 AND archive_jid = ?2 AND from_id = ?3",
                               new_range, account, archive, anchor_id);
    if (anchored) {
      // The page's own end is dropped: 20-49 before a range starting at 50 just moves that start
      // to 20.
      extend_start(tx, anchored->id, page.from_id, page.from_ts, page.reached_archive_start);
    } else {
      add_page(tx, account, archive, page);
    }
    return base::ok();
  }).value();
}

rt::Task<base::Result<void>> record_backward_page(Pool pool, std::string account,
                                                  std::string archive, std::string anchor_id,
                                                  PageSpan page) {
  return on_pool(std::move(pool),
                 [account = std::move(account), archive = std::move(archive),
                  anchor_id = std::move(anchor_id), page = std::move(page)](SQLite::Database& db) {
                   record_backward_page(db, account, archive, anchor_id, page);
                 });
}

void advance_live_head(SQLite::Database& db, const std::string& account, const std::string& archive,
                       const std::string& archive_id, std::int64_t ts) {
  // When a guard fails, no row matches and the call does nothing; an older range is not tried
  // instead. An end at 1000 accepts messages from 1000 to 605800, and since to_ts stays, live
  // messages do not shift that window. Moving the end past messages still to be synced would mark
  // them as covered. The account's own archive (?1 = ?2) needs no row in chats.
  sql::execute(db,
               "UPDATE mam_ranges SET to_id = ?3 WHERE id = (SELECT id FROM mam_ranges"
               " WHERE account = ?1 AND archive_jid = ?2 ORDER BY to_ts DESC, id DESC LIMIT 1)"
               " AND to_ts <= ?4 AND to_ts >= ?4 - ?5"
               " AND NOT EXISTS (SELECT 1 FROM mam_sync_queue WHERE account = ?1"
               " AND archive_jid = ?2)"
               " AND (?1 = ?2 OR EXISTS (SELECT 1 FROM chats WHERE account = ?1 AND id = ?2"
               " AND muc_connected = 1 AND muc_syncing = 0))",
               account, archive, archive_id, ts, kLiveHeadWindow);
}

rt::Task<base::Result<void>> advance_live_head(Pool pool, std::string account, std::string archive,
                                               std::string archive_id, std::int64_t ts) {
  return on_pool(std::move(pool), [account = std::move(account), archive = std::move(archive),
                                   archive_id = std::move(archive_id), ts](SQLite::Database& db) {
    advance_live_head(db, account, archive, archive_id, ts);
  });
}

}  // namespace tessarin_data::db::mam_range
