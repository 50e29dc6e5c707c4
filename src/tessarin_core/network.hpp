#pragma once

// What kind of network the device is on, kept for the whole process, and what it allows. A
// route's interface counts as unmetered when sysfs shows it wireless, as potentially metered
// otherwise; network/route.hpp finds the default route's interface.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin_core::network {

// The QML singleton uses the same numbers.
enum class NetworkKind : std::uint8_t {
  Unknown = 0,  // not classified, and the value before the first set()
  Offline = 1,
  Unmetered = 2,
  PotentiallyMetered = 3,
};

// The variant's name, as logs print it.
std::string_view to_string(NetworkKind kind);

struct RouteClassification {
  NetworkKind kind = NetworkKind::Unknown;
  std::optional<std::string> interface;  // the default route's interface
  bool wifi = false;
  bool operator==(const RouteClassification&) const = default;
};

// The process-wide current kind; any thread may read and write it.
void set(NetworkKind kind);
NetworkKind current();

// Whether connecting to the XMPP server is allowed on the stored kind: never Offline, always
// Unmetered, otherwise (Unknown too) unless the wifiOnly setting is on.
bool xmpp_allowed();
// Whether media may download without being asked: on Unmetered, on PotentiallyMetered when the
// automaticFileDownloads setting is on, never on Offline or Unknown.
bool automatic_download_allowed();

// Allows route classification; until it is set, both classifications answer Unknown without
// looking at any route.
void set_lomiri_connectivity_available(bool available);
bool lomiri_connectivity_available();

// Wireless when sysfs has a "wireless" or "phy80211" entry for the interface; without a name,
// the given kind.
RouteClassification classify_interface(const std::optional<std::string>& name,
                                       NetworkKind kind_without_name);
// The same against another sysfs class directory than /sys/class/net.
RouteClassification classify_interface_in(const std::filesystem::path& sys_class_net,
                                          const std::optional<std::string>& name,
                                          NetworkKind kind_without_name);

// The name when it can stand for an interface in a sysfs path: valid UTF-8, not empty, no "/",
// not "." or "..".
bool usable_interface_name(std::string_view name);

}  // namespace tessarin_core::network
