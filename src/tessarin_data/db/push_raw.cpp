/*
 * Carries raw stanzas through their stages in one table: rows are appended as pending, loaded
 * oldest first, marked processed with a time, later loaded by that time and finally deleted by
 * uid. Marking and deleting share one helper that runs a statement per uid in a transaction. Both
 * loads pass their rows through a check that turns the stored writer word into its enum value or
 * fails.
 */
#include "tessarin_data/db/push_raw.hpp"

#include <fmt/core.h>

#include "tessarin_core/time.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::push_raw {
namespace {

using tessarin_core::enums::as_protocol;

// Rows are read with the writer's word first and checked afterwards, so that an unknown word
// fails the whole load.
template <class Row>
struct Unchecked {
  // Its `writer` still holds the default Session at this stage and says nothing about the stored
  // row until checked() has replaced it.
  Row row;
  // The stored word as text. The row callbacks return plain values and have no way to report an
  // unknown word as an error, so it is carried along to checked().
  std::string writer;
};

template <class Row>
base::Result<std::vector<Row>> checked(std::vector<Unchecked<Row>> rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& [row, word] : rows) {
    auto writer = writer_from_word(word);
    // The first unknown word discards the rows converted so far; the caller gets an error and no
    // partial list.
    if (!writer) return std::move(writer.error());
    row.writer = *writer;
    out.push_back(std::move(row));
  }
  return out;
}

// Runs `statement` once per uid, with the account, the uid and the further values, in one
// immediate transaction.
template <class... Values>
rt::Task<base::Result<void>> for_each_uid(Pool pool, const char* statement, std::string account,
                                          std::vector<std::string> uids, Values... values) {
  // In `statement` the account is ?1, the uid ?2 and the further values start at ?3. The statement
  // pointer is not copied, so it must outlive the task, as the literals of the callers do. An
  // empty uid list runs no statement and succeeds.
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const std::string& uid : uids) sql::execute(db, statement, account, uid, values...);
    return base::ok();
  });
}

}  // namespace

base::Result<RawStanzaWriter> writer_from_word(std::string_view word) {
  if (auto writer = tessarin_core::enums::parse_protocol<RawStanzaWriter>(word)) return *writer;
  return base::fail(fmt::format("invalid value \"{}\" for enum RawStanzaWriter", word));
}

rt::Task<base::Result<std::int64_t>> store_pending_batch(Pool pool, std::string account,
                                                         std::vector<PendingInsert> entries) {
  if (entries.empty()) co_return 0;
  // Taken once before the transaction, so the whole batch shares one created_at;
  // load_pending_batch then needs the rowid to keep the batch in its order.
  const std::int64_t now = tessarin_core::time::now_unix();
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<std::int64_t> {
    std::int64_t inserted = 0;
    for (const PendingInsert& entry : entries) {
      // The changed-row count is 1 for a new row and 0 for an ignored one. With "a" already
      // stored, a batch of "b", "a", "c" gives 2, and the stored "a" keeps its old contents.
      inserted += sql::execute(db,
                               "INSERT OR IGNORE INTO push_raw_stanzas (account, uid, chat_id,"
                               " sender_name, stanza_xml, created_at, direction, writer)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                               account, entry.uid, entry.chat_id, entry.sender_name,
                               entry.stanza_xml, now, entry.direction, as_protocol(entry.writer));
    }
    return inserted;
  });
}

rt::Task<base::Result<std::int64_t>> count_pending(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::int64_t> {
    // COUNT(*) yields a row even when nothing matches, so an empty queue gives 0 from the query
    // itself; value_or unwraps the optional.
    return sql::first(
               db, "SELECT COUNT(*) FROM push_raw_stanzas WHERE account = ?1 AND is_processed = 0",
               [](SQLite::Statement& row) { return sql::integer(row, 0); }, account)
        .value_or(0);
  });
}

rt::Task<base::Result<std::vector<PendingRawStanza>>> load_pending_batch(Pool pool,
                                                                         std::string account,
                                                                         std::int64_t limit) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<PendingRawStanza>> {
        // The limit goes to SQLite unchanged, where a negative value means no limit. Attempts are
        // read but not raised here, and the rows stay pending until mark_processed_batch.
        return checked(sql::collect(
            db,
            "SELECT uid, chat_id, sender_name, stanza_xml, attempts, writer FROM push_raw_stanzas"
            " WHERE account = ?1 AND is_processed = 0 ORDER BY created_at ASC, rowid ASC"
            " LIMIT ?2",
            [](SQLite::Statement& row) {
              // The column numbers follow the SELECT, while the initialisers must follow the order
              // of the struct's members; that is why column 4 comes first. Changing the SELECT
              // list means changing these numbers too.
              return Unchecked<PendingRawStanza>{{.attempts = sql::integer(row, 4),
                                                  .uid = sql::text(row, 0),
                                                  .chat_id = sql::text(row, 1),
                                                  .sender_name = sql::text(row, 2),
                                                  .stanza_xml = sql::text(row, 3)},
                                                 sql::text(row, 5)};
            },
            account, limit));
      });
}

rt::Task<base::Result<void>> mark_processed_batch(Pool pool, std::string account,
                                                  std::vector<std::string> uids,
                                                  std::int64_t processed_at) {
  // The row stays in the table and merely leaves the pending set. Marking a row again replaces its
  // processed_at, which moves the moment from which load_processed_before returns it.
  co_return co_await for_each_uid(std::move(pool),
                                  "UPDATE push_raw_stanzas SET is_processed = 1, processed_at = ?3"
                                  " WHERE account = ?1 AND uid = ?2",
                                  std::move(account), std::move(uids), processed_at);
}

rt::Task<base::Result<std::vector<ProcessedRawStanza>>> load_processed_before(Pool pool,
                                                                              std::string account,
                                                                              std::int64_t cutoff) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<ProcessedRawStanza>> {
        // The comparison is strict: with cutoff 100 a row processed at 99 is returned and one
        // processed at 100 is not. The query has no ORDER BY, so callers must not rely on the
        // order of the result.
        return checked(sql::collect(
            db,
            "SELECT uid, stanza_xml, direction, writer, created_at FROM push_raw_stanzas"
            " WHERE account = ?1 AND is_processed = 1 AND processed_at < ?2",
            [](SQLite::Statement& row) {
              return Unchecked<ProcessedRawStanza>{{.uid = sql::text(row, 0),
                                                    .stanza_xml = sql::text(row, 1),
                                                    .direction = sql::text(row, 2),
                                                    .created_at = sql::integer(row, 4)},
                                                   sql::text(row, 3)};
            },
            account, cutoff));
      });
}

rt::Task<base::Result<void>> delete_by_uids(Pool pool, std::string account,
                                            std::vector<std::string> uids) {
  // The statement does not look at is_processed, so a uid of a pending row deletes that row as
  // well. A uid without a row is no error.
  co_return co_await for_each_uid(std::move(pool),
                                  "DELETE FROM push_raw_stanzas WHERE account = ?1 AND uid = ?2",
                                  std::move(account), std::move(uids));
}

}  // namespace tessarin_data::db::push_raw
