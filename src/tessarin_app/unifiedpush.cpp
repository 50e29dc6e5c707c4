/*
 * Finds push distributors among the session bus names and does two jobs on the process itself. The
 * lookup runs a blocking bus call on a pool thread and filters the names by prefix. The other two
 * read the system version to decide on an environment variable, and replace the process with a
 * helper program. Parsing and filtering are kept apart from the system calls, so they work on
 * plain text and lists.
 */
#include "tessarin_app/unifiedpush.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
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

// An unsigned 32-bit decimal number: digits only, one optional leading "+".
std::optional<std::uint32_t> parse_version_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // After one "+" is dropped, a second sign is refused: "+5" is 5 and "++5" is nothing.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the first catches overflow, as in "4294967296", the second trailing
  // text, as in "1a".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool needs_sequential_dbus_auth(std::string_view os_release) {
  constexpr std::string_view kKey = "VERSION_ID=";
  std::optional<std::string_view> value;
  while (!os_release.empty()) {
    const std::size_t end = os_release.find('\n');
    std::string_view line = os_release.substr(0, end);
    os_release = end == std::string_view::npos ? std::string_view{} : os_release.substr(end + 1);
    // Without this, a carriage return would hide the closing quote from the stripping below.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kKey)) {
      value = line.substr(kKey.size());
      break;
    }
  }
  if (!value) return true;
  std::string_view version = *value;
  while (version.starts_with('"')) version.remove_prefix(1);
  while (version.ends_with('"')) version.remove_suffix(1);
  const std::size_t first_dot = version.find('.');
  // A version that cannot be read in full counts as needing the workaround; so does one without a
  // dot.
  if (first_dot == std::string_view::npos) return true;
  const std::string_view rest = version.substr(first_dot + 1);
  const auto major = parse_version_part(version.substr(0, first_dot));
  const auto minor = parse_version_part(rest.substr(0, rest.find('.')));
  if (!major || !minor) return true;
  // "5.1.2" gives major 5 and minor 1, so the result is false; "5.0" gives true.
  const bool at_least_5_1 = *major > 5 || (*major == 5 && *minor != 0);
  return !at_least_5_1;
}

void set_sequential_dbus_auth() {
  std::ifstream file{std::string(kOsReleasePath)};
  std::stringstream text;
  if (file) text << file.rdbuf();
  // An unreadable file leaves the text empty, which holds no version, so the variable is set then
  // too.
  if (!needs_sequential_dbus_auth(text.str())) return;
  ::setenv("FLATPAK_ID", "vuzedid-tessarin", 1);
  base::log::info(kUnifiedPushLogTarget,
                  "set FLATPAK_ID to turn on the D-Bus library's workaround for a filtering D-Bus "
                  "proxy");
}

void run_push_wake() {
  run_push_wake(std::string(kPushHelperPath));
}

void run_push_wake(const std::string& helper_path) {
  base::log::info(kUnifiedPushLogTarget, "push wake: exec {}", helper_path);
  const std::string argument = "--unifiedpush-bg";
  // execv wants pointers to non-const char and a null at the end. The strings behind them must
  // live until the call.
  char* const argv[] = {const_cast<char*>(helper_path.c_str()), const_cast<char*>(argument.c_str()),
                        nullptr};
  ::execv(helper_path.c_str(), argv);
  // Reached only if execv failed, since success does not return.
  base::log::error(kUnifiedPushLogTarget, "push wake: could not exec the helper: {}",
                   std::strerror(errno));
}

std::vector<std::string> distributor_names(std::span<const std::string> bus_names) {
  std::vector<std::string> found;
  for (const std::string& name : bus_names) {
    if (name.starts_with(kDistributorPrefix)) found.push_back(name);
  }
  return found;
}

// The bus call can hold its thread for up to 25 seconds, which would stall the caller's executor.
rt::Task<std::vector<std::string>> distributors() {
  auto reading = rt::spawn_blocking(&read_distributors);
  co_return co_await std::move(reading);
}

}  // namespace tessarin_app::unifiedpush
