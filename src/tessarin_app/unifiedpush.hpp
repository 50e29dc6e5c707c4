#pragma once

// UnifiedPush on the session bus: which distributors are there; and the two process-level steps
// the entry runs first: the sequential D-Bus authentication some phone system versions need,
// and the push wake, which hands the process over to the push helper program. Module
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

inline constexpr std::string_view kPushHelperPath =
    "/usr/libexec/vuzedid-tessarin/tessarin-notification-client";
inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

// Whether the system described by the text of an os-release file needs the bus authentication
// done one step at a time: unless its first "VERSION_ID=" line names version 5.1 or later.
bool needs_sequential_dbus_auth(std::string_view os_release);

// Reads kOsReleasePath (empty when unreadable) and, when the system needs it, sets FLATPAK_ID to
// "vuzedid-tessarin" and logs so. libdbus, our bus client, already waits for the bus's answer
// to each authentication step; the variable is set for the helper programs we start. Call it
// before any other thread exists: it changes the environment.
void set_sequential_dbus_auth();

// Replaces the process with the push helper program, started with "--unifiedpush-bg" and this
// environment. Returns, after an error line, only when that failed.
void run_push_wake();
// run_push_wake with another program: for tests.
void run_push_wake(const std::string& helper_path);

// The names that begin with kDistributorPrefix, in the given order.
std::vector<std::string> distributor_names(std::span<const std::string> bus_names);

// The distributors on the session bus, in bus order, logged; an empty list, with a warning,
// when the bus cannot be reached or does not list its names. Runs on the blocking pool.
rt::Task<std::vector<std::string>> distributors();

}  // namespace tessarin_app::unifiedpush
