/*
 * Turns the stored hour buckets into totals, leaving the grouping and adding to SQLite. Each
 * loader runs one SELECT on the pool, binds its arguments as ?1, ?2 and so on in the order they
 * are passed, and gives sql::collect a function that builds a struct from each result row by
 * column position. Time views read the category roll-up and the top list reads the peer roll-up,
 * while the breakdowns by operation need the hourly table, whose key includes the operation.
 * clear_account empties all three tables, so the roll-ups do not outlive the rows they were added
 * up from.
 */
#include "tessarin_data/db/data_usage.hpp"

#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::data_usage {
namespace {

// The stored rows already are hour buckets, so no time arithmetic is needed. Leaving transport out
// of the GROUP BY is what adds the transports up.
constexpr const char* kUsagePerHour =
    "SELECT bucket_start, direction, category, SUM(bytes) AS bytes, SUM(events) AS events"
    " FROM data_usage_category WHERE account = ?1 AND bucket_start >= ?2"
    " GROUP BY bucket_start, direction, category ORDER BY bucket_start ASC";

// Shifts the time by the offset, cuts it to whole days and shifts it back. With ?3 = -7200, a
// bucket 79200 s into a UTC day gives 86400 / 86400 = 1 and so starts at 86400 - 7200 = 79200,
// whereas 75600 gives 82800 / 86400 = 0 and starts at -7200. The GROUP BY repeats the expression
// because the bare name bucket_start would mean the stored column there and leave one group per
// hour.
constexpr const char* kUsagePerDay =
    "SELECT ((bucket_start - ?3) / 86400) * 86400 + ?3 AS bucket_start, direction, category,"
    " SUM(bytes) AS bytes, SUM(events) AS events FROM data_usage_category"
    " WHERE account = ?1 AND bucket_start >= ?2"
    " GROUP BY ((bucket_start - ?3) / 86400), direction, category ORDER BY bucket_start ASC";

}  // namespace

rt::Task<base::Result<std::vector<UsageRow>>> load_usage_since(Pool pool, std::string account,
                                                               std::int64_t since, Bucket bucket,
                                                               std::int64_t offset) {
  // The lambda refers to the parameters instead of copying them. They are taken by value and live
  // in this coroutine's frame, which stays suspended until the pool has run the lambda.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<UsageRow>> {
    // Both queries share this reader, so their columns must keep the same order: start, direction,
    // category, bytes, events.
    const auto read = [](SQLite::Statement& row) {
      return UsageRow{sql::integer(row, 0), sql::text(row, 1), sql::text(row, 2),
                      sql::count(row, 3), sql::count(row, 4)};
    };
    // The hourly query has no ?3, and SQLite refuses a value for a parameter that a statement
    // lacks, so offset is passed only to the daily one.
    if (bucket == Bucket::Hour) return sql::collect(db, kUsagePerHour, read, account, since);
    return sql::collect(db, kUsagePerDay, read, account, since, offset);
  });
}

rt::Task<base::Result<std::vector<HourBucketRow>>> load_hour_of_day_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t offset) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<HourBucketRow>> {
        // Counts whole hours since the shifted epoch and keeps the remainder by 24, so the same
        // hour of different days falls into one row. With ?3 = -7200, a bucket at 22:00 UTC gives
        // 24 % 24 = 0, local midnight.
        return sql::collect(
            db,
            "SELECT ((bucket_start - ?3) / 3600) % 24 AS hour, SUM(bytes) AS bytes,"
            " SUM(events) AS events FROM data_usage_category"
            " WHERE account = ?1 AND bucket_start >= ?2 GROUP BY hour ORDER BY hour ASC",
            [](SQLite::Statement& row) {
              return HourBucketRow{sql::integer(row, 0), sql::count(row, 1), sql::count(row, 2)};
            },
            account, since, offset);
      });
}

rt::Task<base::Result<std::vector<UsageOperationRow>>> load_operations_since(Pool pool,
                                                                             std::string account,
                                                                             std::int64_t since,
                                                                             std::string category) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<UsageOperationRow>> {
        // Transports and peers are summed together here, since neither is in the GROUP BY.
        // Operations with equal byte sums come in no fixed order.
        return sql::collect(
            db,
            "SELECT operation, direction, SUM(bytes) AS bytes, SUM(events) AS events"
            " FROM data_usage_hourly WHERE account = ?1 AND bucket_start >= ?2"
            " AND category = ?3 GROUP BY operation, direction ORDER BY SUM(bytes) DESC",
            [](SQLite::Statement& row) {
              return UsageOperationRow{sql::text(row, 0), sql::text(row, 1), sql::count(row, 2),
                                       sql::count(row, 3)};
            },
            account, since, category);
      });
}

rt::Task<base::Result<std::vector<UsagePeerRow>>> load_peers_since(Pool pool, std::string account,
                                                                   std::int64_t since,
                                                                   std::string category,
                                                                   std::string operation) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<UsagePeerRow>> {
    // The LEFT JOIN keeps traffic whose peer has no chat: the chat columns are then NULL, the CASE
    // falls to the stored kind and the name falls to the address. NULLIF turns an empty title or
    // name into NULL so that COALESCE passes over it; a chat with title '' and name 'Ann' is shown
    // as 'Ann'.
    return sql::collect(
        db,
        "SELECT usage.peer_id,"
        " CASE WHEN chats.is_group = 1 THEN 'room' ELSE usage.peer_kind END AS peer_kind,"
        " usage.direction, COALESCE(NULLIF(chats.room_title, ''), NULLIF(chats.name, ''),"
        " usage.peer_id) AS display_name, SUM(usage.bytes) AS bytes,"
        " SUM(usage.events) AS events FROM data_usage_hourly AS usage"
        " LEFT JOIN chats ON chats.account = usage.account AND chats.id = usage.peer_id"
        " WHERE usage.account = ?1 AND usage.bucket_start >= ?2 AND usage.category = ?3"
        " AND usage.operation = ?4"
        " GROUP BY usage.peer_id, peer_kind, usage.direction, display_name"
        " ORDER BY SUM(usage.bytes) DESC",
        [](SQLite::Statement& row) {
          // The query returns direction before display_name, but the struct declares them the
          // other way round, hence column 3 ahead of column 2. Both are strings, so the compiler
          // would not notice a swap.
          return UsagePeerRow{sql::text(row, 0), sql::text(row, 1),  sql::text(row, 3),
                              sql::text(row, 2), sql::count(row, 4), sql::count(row, 5)};
        },
        account, since, category, operation);
  });
}

rt::Task<base::Result<std::vector<UsageTopPeerRow>>> load_top_peers_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t limit) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::vector<UsageTopPeerRow>> {
        // Direction is not grouped, so a peer's incoming and outgoing traffic share one row. The
        // WHERE clause drops empty and unattributed peers before LIMIT applies, so they take no
        // places in the list. The ranking is by events, whatever the bytes. SQLite reads a
        // negative limit as no limit.
        return sql::collect(
            db,
            "SELECT usage.peer_id,"
            " CASE WHEN chats.is_group = 1 THEN 'room' ELSE usage.peer_kind END AS peer_kind,"
            " COALESCE(NULLIF(chats.room_title, ''), NULLIF(chats.name, ''), usage.peer_id)"
            " AS display_name, SUM(usage.bytes) AS bytes, SUM(usage.events) AS events"
            " FROM data_usage_peer AS usage"
            " LEFT JOIN chats ON chats.account = usage.account AND chats.id = usage.peer_id"
            " WHERE usage.account = ?1 AND usage.bucket_start >= ?2 AND usage.peer_id <> ''"
            " AND usage.peer_kind <> 'unattributed'"
            " GROUP BY usage.peer_id, peer_kind, display_name ORDER BY SUM(usage.events) DESC"
            " LIMIT ?3",
            [](SQLite::Statement& row) {
              return UsageTopPeerRow{sql::text(row, 0), sql::text(row, 1), sql::text(row, 2),
                                     sql::count(row, 3), sql::count(row, 4)};
            },
            account, since, limit);
      });
}

// Deleting from a table without rows of the account succeeds, so the call can be repeated after a
// failure to clear what was left.
rt::Task<base::Result<void>> clear_account(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM data_usage_hourly WHERE account = ?1", account);
    sql::execute(db, "DELETE FROM data_usage_category WHERE account = ?1", account);
    sql::execute(db, "DELETE FROM data_usage_peer WHERE account = ?1", account);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::data_usage
