/*
 * Holds the arithmetic behind the usage buckets: hashing keys, counting, rounding times and
 * turning buckets into rows.
 */
#include "tessarin_session/data_usage/aggregate.hpp"

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tessarin_session::data_usage {

std::size_t AggregateKeyHash::operator()(const AggregateKey& key) const {
  std::size_t hash = std::hash<std::int64_t>{}(key.bucket_start);
  for (const std::string* text : {&key.account, &key.transport, &key.direction, &key.category,
                                  &key.operation, &key.peer_id, &key.peer_kind}) {
    // Multiplying before each field makes the hash depend on the order of the fields.
    hash = hash * 31 + std::hash<std::string_view>{}(*text);
  }
  return hash;
}

void Counters::add(std::uint64_t record_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with the room that is left cannot overflow, whereas the sum could.
  bytes = record_bytes > kMax - bytes ? kMax : bytes + record_bytes;
  if (events != kMax) ++events;
}

std::int64_t hour_start(std::int64_t at) {
  std::int64_t remainder = at % 3600;
  // In C++ the remainder takes the sign of `at`: -3601 gives -1, raised to 3599, and so the hour
  // -7200.
  if (remainder < 0) remainder += 3600;
  return at - remainder;
}

std::vector<tessarin_data::db::data_usage::UsageAggregate> take_batch(Buckets& buckets) {
  Buckets taken = std::exchange(buckets, {});
  std::vector<tessarin_data::db::data_usage::UsageAggregate> rows;
  rows.reserve(taken.size());
  while (!taken.empty()) {
    // Keys inside a map are const; an extracted node lets its strings be moved out instead of
    // copied.
    auto node = taken.extract(taken.begin());
    rows.push_back({std::move(node.key()), node.mapped().bytes, node.mapped().events});
  }
  return rows;
}

}  // namespace tessarin_session::data_usage
