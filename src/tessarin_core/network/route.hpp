#pragma once

// Classifying the network by the kernel's default route, read over a netlink route socket.
// Apart from network.hpp so that only its users link libnl.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessarin_core/network.hpp"

namespace tessarin_core::network {

// The kernel's default route, Offline when there is none. Blocks for the netlink exchange.
RouteClassification classify_kernel_route();
// As the platform reports it: Offline without a connection (no route is read); with one, the
// default route's kind, PotentiallyMetered when no default route is found.
RouteClassification classify_platform_route(bool connected);

// The name of the interface of the main table's default route; none on any failure.
std::optional<std::string> default_route_interface();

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

}  // namespace tessarin_core::network
