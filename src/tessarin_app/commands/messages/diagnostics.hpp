#pragma once

// The connection events of the active account, read for the last `days` days (1 to 90). A
// failed read answers an empty list.

#include <cstdint>
#include <vector>

#include "tessarin_data/db/diagnostics.hpp"

namespace tessarin_app::commands::messages {

struct RequestConnectionHealth {
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::diagnostics::DiagnosticSummaryRow>;
};

struct RequestReconnectEvents {
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::diagnostics::DiagnosticEventRow>;
};

struct RequestReconnectSessions {
  std::int32_t days = 0;
  using Reply = std::vector<tessarin_data::db::diagnostics::ReconnectSession>;
};

struct RequestReconnectCounts {
  // UTC minus local time in seconds.
  std::int64_t tz_offset_secs = 0;
  std::int32_t days = 0;
  bool daily = false;
  using Reply = std::vector<tessarin_data::db::diagnostics::DayCountRow>;
};

}  // namespace tessarin_app::commands::messages
