#pragma once

// The length of the time buckets of the diagnostics and usage views. Part of tessarin_data::db.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessarin_data::db {

enum class Bucket { Hour, Day };

inline constexpr std::int64_t bucket_seconds(Bucket bucket) {
  return bucket == Bucket::Day ? 86'400 : 3'600;
}

// The longest window the views read, in days.
inline constexpr std::int32_t kMaxWindowDays = 90;

// The first second of a view of the last `days` days before `now` (Unix seconds): at least one
// day and at most kMaxWindowDays; the subtraction stops at the smallest 64-bit value.
inline constexpr std::int64_t window_start(std::int64_t now, std::int32_t days) {
  const std::int64_t span = std::int64_t{std::clamp(days, 1, kMaxWindowDays)} * 86'400;
  return now < std::numeric_limits<std::int64_t>::min() + span
             ? std::numeric_limits<std::int64_t>::min()
             : now - span;
}

}  // namespace tessarin_data::db
