#pragma once

// Records of the protocol layer that travel between its operations and their callers.

#include <cstdint>
#include <string>

namespace tessarin_proto::models {

// What one archive page brought: the times of its first and last archived message (0 when that
// message had no time), whether the expected anchor was on it, how many results were taken up,
// the page's first and last archive ids (empty when absent) and the archive's complete flag.
struct MamSyncResult {
  std::int64_t first_ts = 0;
  std::int64_t last_ts = 0;
  bool anchor_seen = false;
  std::uint32_t count = 0;
  std::string first_id;
  std::string last_id;
  bool complete = false;

  bool operator==(const MamSyncResult&) const = default;
};

}  // namespace tessarin_proto::models
