#include "tessarin_core/time.hpp"

#include <atomic>

#include <fmt/core.h>

namespace tessarin_core::time {
namespace {

using std::chrono::system_clock;

std::atomic<std::uint64_t> g_counter{0};

// The time since the epoch, or zero before it.
system_clock::duration since_epoch(system_clock::time_point now) {
  auto d = now.time_since_epoch();
  return d < system_clock::duration::zero() ? system_clock::duration::zero() : d;
}

std::string format_id(std::string_view prefix, std::uint64_t count, system_clock::time_point now) {
  // The system clock counts signed 64-bit nanoseconds, so the value always fits 64 bits.
  auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch(now)).count());
  return fmt::format("{}-{}-{}", prefix, nanos, count);
}

}  // namespace

std::int64_t unix_seconds(system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch(now)).count();
}

std::int64_t unix_millis(system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(now)).count();
}

std::int64_t now_unix() {
  return unix_seconds(system_clock::now());
}

std::int64_t now_unix_millis() {
  return unix_millis(system_clock::now());
}

std::string unique_id_at(std::string_view prefix, system_clock::time_point now) {
  return format_id(prefix, g_counter.fetch_add(1), now);
}

std::string unique_id(std::string_view prefix) {
  // The counter is taken before the clock is read, so two ids made in the same nanosecond
  // still differ.
  std::uint64_t count = g_counter.fetch_add(1);
  return format_id(prefix, count, system_clock::now());
}

}  // namespace tessarin_core::time
