#pragma once

// The group-chat push filter flag: one byte, "1" or "0", in the file "push-gcfilter" of the
// cache directory, read and written on a blocking worker. Part of tessarin_proto::sm.

#include <filesystem>
#include <string_view>

#include "rt/executor.hpp"

namespace tessarin_proto::sm {

inline constexpr std::string_view kGroupchatFilterFile = "push-gcfilter";

std::filesystem::path groupchat_filter_path();
// True when the file reads, trimmed, exactly "1"; false otherwise (missing, unreadable, any
// other content).
rt::Task<bool> groupchat_filter();
// Writes the flag; failures are ignored.
rt::Task<void> set_groupchat_filter(bool enabled);

}  // namespace tessarin_proto::sm
