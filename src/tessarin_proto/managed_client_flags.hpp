#pragma once

// Which stream features the server offered on the stream that was first bound, kept in
// app_state ("1" or "0") so that a resumed stream, whose server announces nothing anew, still
// knows them. Part of tessarin_proto::managed_client.

#include <optional>
#include <string>
#include <string_view>

#include "rt/executor.hpp"

namespace tessarin_proto::managed_client {

// Stream management (XEP-0198), client state indication (XEP-0352), roster versioning.
inline constexpr std::string_view kStreamSmKey = "stream_sm";
inline constexpr std::string_view kStreamCsiKey = "stream_csi";
inline constexpr std::string_view kStreamRosterverKey = "stream_rosterver";

struct StreamFeatureSupport {
  bool sm = false;
  bool csi = false;
  bool rosterver = false;
  bool operator==(const StreamFeatureSupport&) const = default;
};

// True for the stored text "1", false for "0"; nothing for a missing key, any other text or a
// read error.
rt::Task<std::optional<bool>> load_stream_flag(std::string key);
// The three flags in the order sm, csi, rosterver; a flag that loads as nothing takes its
// default.
rt::Task<StreamFeatureSupport> load_stream_feature_support(StreamFeatureSupport defaults);
// When a session goes online: on a new stream the flags are written from `offered` (write
// errors ignored) and returned; on a resumed stream they are read back, `offered` serving as
// the defaults.
rt::Task<StreamFeatureSupport> resolve_stream_feature_support(bool resumed,
                                                              StreamFeatureSupport offered);

}  // namespace tessarin_proto::managed_client
