#pragma once

// The pending traffic counts of the data-usage actor: one bucket per clock hour and
// classification, each with the bytes and the number of records counted into it.

#include <compare>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessarin_data/db/data_usage.hpp"

namespace tessarin_session::data_usage {

// The key of one bucket; keys compare field by field in declaration order.
struct AggregateKey {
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

  auto operator<=>(const AggregateKey&) const = default;
};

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
