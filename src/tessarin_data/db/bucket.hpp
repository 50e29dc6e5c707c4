#pragma once

// The length of the time buckets of the diagnostics and usage views. Part of tessarin_data::db.

#include <cstdint>

namespace tessarin_data::db {

enum class Bucket { Hour, Day };

inline constexpr std::int64_t bucket_seconds(Bucket bucket) {
  return bucket == Bucket::Day ? 86'400 : 3'600;
}

}  // namespace tessarin_data::db
