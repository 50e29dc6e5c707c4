#pragma once

// Where an archive page starts. Part of tessarin_proto::engine.

#include <cstdint>
#include <string>
#include <variant>

namespace tessarin_proto::engine::mam {

struct StartFrom {
  // The page starts after this archive id.
  struct AfterId {
    std::string id;
    bool operator==(const AfterId&) const = default;
  };
  // The page starts at this Unix time.
  struct FromTime {
    std::int64_t ts = 0;
    bool operator==(const FromTime&) const = default;
  };
  std::variant<AfterId, FromTime> value;
  bool operator==(const StartFrom&) const = default;
};

}  // namespace tessarin_proto::engine::mam
