#pragma once

// The pending traffic counts of the data-usage actor: one bucket per clock hour and
// classification, each with the bytes and the number of records counted into it.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tessarin_data/db/data_usage.hpp"

namespace tessarin_session::data_usage {

// The key of one bucket: its hour, account, transport, direction, category, operation, peer
// and peer kind, compared field by field in that order.
using AggregateKey = tessarin_data::db::data_usage::UsageKey;

struct AggregateKeyHash {
  std::size_t operator()(const AggregateKey& key) const;
};

// Both add with saturation at the largest unsigned 64-bit value.
struct Counters {
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;

  void add(std::uint64_t record_bytes);
};

using Buckets = std::unordered_map<AggregateKey, Counters, AggregateKeyHash>;

// The start of the clock hour that holds `at` (rounding down before 1970 too).
std::int64_t hour_start(std::int64_t at);

// Empties the buckets into one row each, in no particular order.
std::vector<tessarin_data::db::data_usage::UsageAggregate> take_batch(Buckets& buckets);

}  // namespace tessarin_session::data_usage
