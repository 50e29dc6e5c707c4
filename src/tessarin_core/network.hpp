#pragma once

// What kind of network the device is on, kept for the whole process. Classification reads the
// kernel's routing table over a netlink route socket and looks at the default route's
// interface in sysfs: a wireless interface counts as unmetered, any other as potentially
// metered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The kernel's default route, Offline when there is none. Blocks for the netlink exchange.
RouteClassification classify_kernel_route();
// As the platform reports it: Offline without a connection (no route is read); with one, the
// default route's kind, PotentiallyMetered when no default route is found.
RouteClassification classify_platform_route(bool connected);

// The name of the interface of the main table's default route; none on any failure.
std::optional<std::string> default_route_interface();

// Wireless when sysfs has a "wireless" or "phy80211" entry for the interface; without a name,
// the given kind.
RouteClassification classify_interface(const std::optional<std::string>& name,
                                       NetworkKind kind_without_name);
// The same against another sysfs class directory than /sys/class/net.
RouteClassification classify_interface_in(const std::filesystem::path& sys_class_net,
                                          const std::optional<std::string>& name,
                                          NetworkKind kind_without_name);

// The steps of default_route_interface, apart so that each can be checked on its own.

// What the route dump tells of one route.
struct RouteInfo {
  std::uint8_t type = 0;             // RTN_*
  std::uint8_t dst_len = 0;          // destination prefix length
  std::uint32_t table = 0;           // RTA_TABLE when present, else the header's table field
  std::optional<std::uint32_t> oif;  // RTA_OIF
  std::uint32_t priority = 0;        // RTA_PRIORITY, 0 when absent
};

enum class DumpProgress { More, Done, Failed };

// Decodes one received datagram of a route dump, appending its routes. Done at NLMSG_DONE,
// Failed at an error message or at anything that cannot be decoded, More otherwise.
DumpProgress decode_route_dump(std::span<const std::byte> datagram, std::vector<RouteInfo>& routes);

// The output interface of the main table's unicast default route with the lowest priority,
// the first in dump order among equals.
std::optional<std::uint32_t> choose_default_route(std::span<const RouteInfo> routes);

// The name when it can stand for an interface in a sysfs path: valid UTF-8, not empty, no "/",
// not "." or "..".
bool usable_interface_name(std::string_view name);

}  // namespace tessarin_core::network
