/*
 * Adds batches of usage counts to three SQLite tables and deletes old buckets from them. Hourly
 * rows go to the upsert as they come, while the category and peer roll-ups are first summed in
 * memory, so one statement carries each key once. Both paths meet in upsert_in_chunks, which
 * builds the SQL text, binds the values and runs it. Counts are added to what is stored, so
 * writing the same batch twice counts it twice. The roll-ups agree with the hourly table when both
 * batch functions get the same rows.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "tessarin_data/db/data_usage.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_data/db/write_gate.hpp"

namespace tessarin_data::db::data_usage {
namespace {

// The column order here is the order in which bind_hourly binds, and the trailing space separates
// the list from the VALUES that upsert_text appends.
constexpr std::string_view kHourlyInsert =
    "INSERT INTO data_usage_hourly (account, bucket_start, transport, direction, category,"
    " operation, peer_id, peer_kind, bytes, events) ";
// In the SET part a bare `bytes` is the stored value and `excluded.bytes` the one that failed to
// insert: 100 stored and 1 new give 101. The eight columns named must match a unique index of the
// table, or SQLite rejects the statement.
constexpr std::string_view kHourlyConflict =
    " ON CONFLICT(account, bucket_start, transport, direction, category, operation, peer_id,"
    " peer_kind) DO UPDATE SET bytes = bytes + excluded.bytes, events = events + excluded.events";
constexpr std::size_t kHourlyColumns = 10;

constexpr std::string_view kCategoryInsert =
    "INSERT INTO data_usage_category (account, bucket_start, transport, direction, category,"
    " bytes, events) ";
constexpr std::string_view kCategoryConflict =
    " ON CONFLICT(account, bucket_start, transport, direction, category) DO UPDATE SET"
    " bytes = bytes + excluded.bytes, events = events + excluded.events";

constexpr std::string_view kPeerInsert =
    "INSERT INTO data_usage_peer (account, bucket_start, peer_id, peer_kind, direction, bytes,"
    " events) ";
constexpr std::string_view kPeerConflict =
    " ON CONFLICT(account, bucket_start, peer_id, peer_kind, direction) DO UPDATE SET"
    " bytes = bytes + excluded.bytes, events = events + excluded.events";
// Both roll-up tables take five key values and two counts, which lets them share Sum and bind_sum.
constexpr std::size_t kRollupColumns = 7;

// A roll-up row: five key values (account, bucket and three words) and the summed counts.
struct Sum {
  // The views point into the keys of the batch's rows and own nothing, so those rows must outlive
  // every Sum made from them.
  std::string_view account;
  std::int64_t bucket_start = 0;
  std::string_view first;
  std::string_view second;
  std::string_view third;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
};

using SumKey = std::tuple<std::string_view, std::int64_t, std::string_view, std::string_view,
                          std::string_view>;

// The test is made before adding, because an unsigned sum wraps silently. `max - b` cannot
// underflow, and `a` exceeds it exactly when a + b would not fit: max - 1 plus 1 still gives max
// by addition, max plus 1 is held at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// SQLite integers are signed: a count beyond their range is stored as the largest one rather
// than wrapping to a negative number.
std::int64_t stored_count(std::uint64_t count) {
  // The comparison is made on unsigned values, before the cast: 2^64 - 1 becomes 2^63 - 1, where
  // casting first would give -1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, kMax));
}

// The sums of the rows per key, in key order.
template <class KeyOf>
std::vector<Sum> add_up(std::span<const UsageAggregate> rows, KeyOf key_of) {
  std::map<SumKey, std::pair<std::uint64_t, std::uint64_t>> totals;
  for (const UsageAggregate& row : rows) {
    // A key seen for the first time starts at zero for both counts. The names are references into
    // the map, so the assignments below update the stored totals.
    auto& [bytes, events] = totals[key_of(row.key)];
    bytes = saturating_add(bytes, row.bytes);
    events = saturating_add(events, row.events);
  }
  std::vector<Sum> sums;
  sums.reserve(totals.size());
  for (const auto& [key, counts] : totals) {
    const auto& [account, bucket_start, first, second, third] = key;
    sums.push_back({account, bucket_start, first, second, third, counts.first, counts.second});
  }
  return sums;
}

// How many rows of `columns` values one statement can bind on this connection.
std::size_t rows_per_statement(SQLite::Database& db, std::size_t columns) {
  // A new limit of -1 changes nothing and returns the current one.
  const int limit = sqlite3_limit(db.getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // Division rounds down, so a limit of 100 gives 14 rows of 7 values and leaves 2 unused. The
  // minimum of 1 keeps the chunk loop advancing even when the limit is smaller than one row.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::max(limit, 0)) / columns);
}

// `head`, a VALUES list of `rows` groups of `columns` placeholders, then `tail`.
std::string upsert_text(std::string_view head, std::size_t columns, std::size_t rows,
                        std::string_view tail) {
  // Two rows of three columns give "(?, ?, ?), (?, ?, ?)". There must be at least one row, since
  // SQL has no empty VALUES list; the chunk loop passes none that is empty.
  std::string group = "(";
  for (std::size_t i = 0; i < columns; ++i) group += i == 0 ? "?" : ", ?";
  group += ")";
  std::string text(head);
  text += "VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) text += ", ";
    text += group;
  }
  text += tail;
  return text;
}

// Runs the upsert over the rows, as few statements as the bound-value limit allows; the first
// failing statement throws and ends the write.
template <class Row, class BindRow>
void upsert_in_chunks(SQLite::Database& db, std::string_view head, std::string_view tail,
                      std::size_t columns, std::span<const Row> rows, BindRow bind_row) {
  const std::size_t per_statement = rows_per_statement(db, columns);
  // With 45 rows and 10 per statement the chunks hold 10, 10, 10, 10 and 5 rows.
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const auto chunk = rows.subspan(start, std::min(per_statement, rows.size() - start));
    SQLite::Statement statement(db, upsert_text(head, columns, chunk.size(), tail));
    // Number of values bound so far. SQLite numbers placeholders from 1, hence the `index + 1` at
    // the start of both binders: with ten columns the second row fills 11 to 20.
    int index = 0;
    for (const Row& row : chunk) {
      bind_row(statement, index, row);
      index += static_cast<int>(columns);
    }
    // Its text changes with the chunk's size, so it is no kept sql::Prepared: the pool's other
    // writers wait for it at the gate all the same.
    const WriteTurn turn(db);
    statement.exec();
  }
}

void bind_hourly(SQLite::Statement& statement, int index, const UsageAggregate& row) {
  const UsageKey& key = row.key;
  statement.bind(index + 1, key.account);
  statement.bind(index + 2, key.bucket_start);
  statement.bind(index + 3, key.transport);
  statement.bind(index + 4, key.direction);
  statement.bind(index + 5, key.category);
  statement.bind(index + 6, key.operation);
  statement.bind(index + 7, key.peer_id);
  statement.bind(index + 8, key.peer_kind);
  statement.bind(index + 9, stored_count(row.bytes));
  statement.bind(index + 10, stored_count(row.events));
}

// The temporary strings end with each call, which works because SQLiteCpp's bind, unlike
// bindNoCopy, has SQLite take its own copy.
void bind_sum(SQLite::Statement& statement, int index, const Sum& sum) {
  statement.bind(index + 1, std::string(sum.account));
  statement.bind(index + 2, sum.bucket_start);
  statement.bind(index + 3, std::string(sum.first));
  statement.bind(index + 4, std::string(sum.second));
  statement.bind(index + 5, std::string(sum.third));
  statement.bind(index + 6, stored_count(sum.bytes));
  statement.bind(index + 7, stored_count(sum.events));
}

}  // namespace

// The span does not own its rows: the caller keeps them alive until the task has finished. An
// empty batch returns before the pool is used.
rt::Task<base::Result<void>> upsert_batch(Pool pool, std::span<const UsageAggregate> rows) {
  if (rows.empty()) co_return base::ok();
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    upsert_in_chunks(db, kHourlyInsert, kHourlyConflict, kHourlyColumns, rows, bind_hourly);
    return base::ok();
  });
}

rt::Task<base::Result<void>> upsert_category_batch(Pool pool,
                                                   std::span<const UsageAggregate> rows) {
  if (rows.empty()) co_return base::ok();
  // Operation and peer are left out of this key, so incoming rows of 100, 10 and 5 bytes that
  // differ only in those become one row of 115 bytes and 3 events. Adding up happens before a
  // connection is requested, so none is held meanwhile.
  const std::vector<Sum> categories = add_up(rows, [](const UsageKey& key) {
    return SumKey{key.account, key.bucket_start, key.transport, key.direction, key.category};
  });
  // Here transport, category and operation are left out. The three words land in `first` to
  // `third` in the column order of kPeerInsert, which differs from that of the category table.
  const std::vector<Sum> peers = add_up(rows, [](const UsageKey& key) {
    return SumKey{key.account, key.bucket_start, key.peer_id, key.peer_kind, key.direction};
  });
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    upsert_in_chunks(db, kCategoryInsert, kCategoryConflict, kRollupColumns,
                     std::span<const Sum>(categories), bind_sum);
    upsert_in_chunks(db, kPeerInsert, kPeerConflict, kRollupColumns, std::span<const Sum>(peers),
                     bind_sum);
    return base::ok();
  });
}

// A bucket is judged by its start alone, for every account: one starting at 10:00 goes entirely
// with a cutoff of 10:30 and stays with a cutoff of 10:00.
rt::Task<base::Result<void>> prune_before(Pool pool, std::int64_t cutoff) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM data_usage_hourly WHERE bucket_start < ?1", cutoff);
    sql::execute(db, "DELETE FROM data_usage_category WHERE bucket_start < ?1", cutoff);
    sql::execute(db, "DELETE FROM data_usage_peer WHERE bucket_start < ?1", cutoff);
    return base::ok();
  });
}

}  // namespace tessarin_data::db::data_usage
