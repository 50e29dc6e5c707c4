#pragma once

// UnifiedPush on the session bus: which distributors are there. Module
// tessarin_app::unifiedpush.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/task.hpp"

namespace tessarin_app::unifiedpush {

inline constexpr std::string_view kUnifiedPushLogTarget = "tessarin_app::unifiedpush";
// Every distributor's bus name begins with this.
inline constexpr std::string_view kDistributorPrefix = "org.unifiedpush.Distributor.";

// The names that begin with kDistributorPrefix, in the given order.
std::vector<std::string> distributor_names(std::span<const std::string> bus_names);

// The distributors on the session bus, in bus order, logged; an empty list, with a warning,
// when the bus cannot be reached or does not list its names. Runs on the blocking pool.
rt::Task<std::vector<std::string>> distributors();

}  // namespace tessarin_app::unifiedpush
