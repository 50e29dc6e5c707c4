#pragma once

// The traffic counters of the active account, read for the last `days` days (1 to 90) and
// cleared. `tz_offset_secs` is UTC minus local time in seconds, which local days and hours
// follow. A failed read answers an empty list.

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin_data/db/data_usage.hpp"

namespace tessarin_app::commands::messages {

struct RequestDataUsage {
  std::int64_t tz_offset_secs = 0;
  std::int32_t days = 0;
  // Local days instead of hour buckets.
  bool daily = false;
  using Reply = std::vector<tessarin_data::db::data_usage::UsageRow>;
};

struct RequestDataUsageOperations {
  std::string category;
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::data_usage::UsageOperationRow>;
};

struct RequestDataUsagePeers {
  std::string category;
  std::string operation;
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::data_usage::UsagePeerRow>;
};

struct RequestTopPeers {
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::data_usage::UsageTopPeerRow>;
};

struct RequestUsageHourOfDay {
  std::int64_t tz_offset_secs = 0;
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::data_usage::HourBucketRow>;
};

// True when the account's counters were deleted.
struct ClearDataUsage {
  using Reply = bool;
};

}  // namespace tessarin_app::commands::messages
