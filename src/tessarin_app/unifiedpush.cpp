#include "tessarin_app/unifiedpush.hpp"

#include <chrono>
#include <utility>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_data/dbus/bus.hpp"

namespace tessarin_app::unifiedpush {
namespace {

// libdbus's own limit for a method call.
constexpr std::chrono::milliseconds kListNamesTimeout{25'000};

std::vector<std::string> read_distributors() {
  auto connection = tessarin_data::dbus::Connection::session();
  if (!connection) {
    base::log::warn(kUnifiedPushLogTarget, "could not reach the session bus: {}",
                    connection.error().to_string());
    return {};
  }
  auto names = tessarin_data::dbus::list_names(*connection, kListNamesTimeout);
  if (!names) {
    base::log::warn(kUnifiedPushLogTarget, "could not list session bus names: {}",
                    names.error().to_string());
    return {};
  }
  std::vector<std::string> found = distributor_names(*names);
  base::log::info(kUnifiedPushLogTarget, "unifiedpush distributor check: {}", found);
  return found;
}

}  // namespace

std::vector<std::string> distributor_names(std::span<const std::string> bus_names) {
  std::vector<std::string> found;
  for (const std::string& name : bus_names) {
    if (name.starts_with(kDistributorPrefix)) found.push_back(name);
  }
  return found;
}

rt::Task<std::vector<std::string>> distributors() {
  auto reading = rt::spawn_blocking(&read_distributors);
  co_return co_await std::move(reading);
}

}  // namespace tessarin_app::unifiedpush
