#pragma once

// Wall-clock readings and the process-wide unique ids.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin_core::time {

// Whole seconds since the Unix epoch; 0 when the clock is before the epoch.
std::int64_t now_unix();
// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::int64_t now_unix_millis();
// The prefix, "-", the nanoseconds since the Unix epoch, "-", and the next value of the
// process-wide counter (0 for the first id of a process). Used for stanza, IQ and row ids.
std::string unique_id(std::string_view prefix);

// The same computations for a given clock reading.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);
std::int64_t unix_millis(std::chrono::system_clock::time_point now);
std::string unique_id_at(std::string_view prefix, std::chrono::system_clock::time_point now);

}  // namespace tessarin_core::time
