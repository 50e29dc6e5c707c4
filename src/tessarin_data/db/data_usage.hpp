#pragma once

// The traffic counted in hour buckets (`data_usage_hourly` and its roll-ups
// `data_usage_category` and `data_usage_peer`), as the usage screens read it and the data-usage
// actor adds to it. The loaders take the earliest bucket to include (Unix seconds), select the
// account's rows from then on and write nothing. A bucket of a view begins where the time less
// `offset` is a multiple of its length.
//
// The writers run their statements one after another, each by itself: no transaction joins
// them, and the first that fails ends the write with its error, those before it staying
// written. Counts are added to the stored rows (an upsert), so batches may land in any order.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/bucket.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::data_usage {

// What identifies one hour bucket of counted traffic: its hour and its classification. Keys
// compare field by field in declaration order.
struct UsageKey {
  // Unix seconds at which the clock hour begins.
  std::int64_t bucket_start = 0;
  std::string account;
  // "xmpp" or "http".
  std::string transport;
  // "incoming" or "outgoing".
  std::string direction;
  std::string category;
  std::string operation;
  // The peer's bare JID, or empty.
  std::string peer_id;
  std::string peer_kind;

  auto operator<=>(const UsageKey&) const = default;
};

// The totals of one bucket, a row of a batch written to the tables.
struct UsageAggregate {
  UsageKey key;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const UsageAggregate&) const = default;
};

struct UsageRow {
  std::int64_t bucket_start = 0;
  std::string direction;
  std::string category;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const UsageRow&) const = default;
};

struct HourBucketRow {
  std::int64_t hour = 0;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const HourBucketRow&) const = default;
};

struct UsageOperationRow {
  std::string operation;
  std::string direction;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const UsageOperationRow&) const = default;
};

struct UsagePeerRow {
  std::string peer_id;
  std::string peer_kind;
  std::string display_name;
  std::string direction;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const UsagePeerRow&) const = default;
};

struct UsageTopPeerRow {
  std::string peer_id;
  std::string peer_kind;
  std::string display_name;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  bool operator==(const UsageTopPeerRow&) const = default;
};

// Bytes and events per bucket, direction and category, the transports added up, in time
// order. Hour buckets are the stored ones; day buckets use `offset`.
rt::Task<base::Result<std::vector<UsageRow>>> load_usage_since(Pool pool, std::string account,
                                                               std::int64_t since, Bucket bucket,
                                                               std::int64_t offset);
// Bytes and events per hour of the day (0 to 23), hours without traffic left out.
rt::Task<base::Result<std::vector<HourBucketRow>>> load_hour_of_day_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t offset);
// Bytes and events of one category per operation and direction, most bytes first.
rt::Task<base::Result<std::vector<UsageOperationRow>>> load_operations_since(Pool pool,
                                                                             std::string account,
                                                                             std::int64_t since,
                                                                             std::string category);
// Bytes and events of one category and operation per peer and direction, most bytes first.
// A peer that is a chat of the account is named by its room title, else its name, else its
// address, and a group chat is of the kind "room". The empty address and "unattributed"
// traffic are listed too.
rt::Task<base::Result<std::vector<UsagePeerRow>>> load_peers_since(Pool pool, std::string account,
                                                                   std::int64_t since,
                                                                   std::string category,
                                                                   std::string operation);
// The peers with the most events, at most `limit`, named as by load_peers_since; the empty
// address and "unattributed" traffic are left out.
rt::Task<base::Result<std::vector<UsageTopPeerRow>>> load_top_peers_since(Pool pool,
                                                                          std::string account,
                                                                          std::int64_t since,
                                                                          std::int64_t limit);

// Adds the rows to `data_usage_hourly`, each to the stored row of its key (account, bucket,
// transport, direction, category, operation, peer and kind) or as a new row. One statement
// for all rows, or one per chunk when the rows need more bound values than SQLite takes in one
// statement. The rows must outlive the task. Counts above the largest signed 64-bit integer are
// stored as that integer.
rt::Task<base::Result<void>> upsert_batch(Pool pool, std::span<const UsageAggregate> rows);
// Adds the rows up per account, bucket, transport, direction and category into
// `data_usage_category`, then per account, bucket, peer, kind and direction (the empty peer
// too) into `data_usage_peer`, chunked as upsert_batch. Nothing is written for no rows.
rt::Task<base::Result<void>> upsert_category_batch(Pool pool, std::span<const UsageAggregate> rows);
// Deletes the account's rows from `data_usage_hourly`, `data_usage_category` and
// `data_usage_peer`, in that order, each statement by itself; the first that fails ends it with
// its error, the tables before it staying cleared.
rt::Task<base::Result<void>> clear_account(Pool pool, std::string account);
// Deletes the buckets that begin before `cutoff` (Unix seconds) from `data_usage_hourly`,
// `data_usage_category` and `data_usage_peer`, in that order, for every account.
rt::Task<base::Result<void>> prune_before(Pool pool, std::int64_t cutoff);

}  // namespace tessarin_data::db::data_usage
