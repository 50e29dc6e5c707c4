/*
 * Asks the kernel over a netlink route socket for its routes and turns the best default route into
 * a network classification. The decoded routes gather in one vector, datagram by datagram, and the
 * choice is made only once the dump has ended. The chosen interface index becomes a name, and the
 * name, or its absence, goes to classify_interface. A failure on the way ends as nullopt, so to
 * the two classify functions a failed dump looks the same as a machine without a default route.
 */
#include "tessarin_core/network/route.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace tessarin_core::network {

namespace {

// Has to hold the largest datagram the kernel sends: recv on a datagram socket drops what does not
// fit, and a message cut short makes decode_route_dump fail.
constexpr std::size_t kReceiveBufferSize = 32768;

const RouteClassification kUnclassified{NetworkKind::Unknown, std::nullopt, false};

struct SocketFree {
  void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct MessageFree {
  void operator()(nl_msg* msg) const { nlmsg_free(msg); }
};

// Sends the dump request: RTM_GETROUTE with NLM_F_REQUEST | NLM_F_DUMP, sequence 0, port 0,
// and a zeroed route header (AF_UNSPEC: the routes of every family).
bool send_route_dump_request(nl_sock* sock) {
  std::unique_ptr<nl_msg, MessageFree> msg(
      nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP));
  if (!msg) return false;
  rtmsg header{};
  if (nlmsg_append(msg.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0) return false;
  // nl_send leaves the header as built, where nl_send_auto would fill in port and sequence number.
  return nl_send(sock, msg.get()) >= 0;
}

std::optional<std::uint32_t> default_route_index() {
  std::unique_ptr<nl_sock, SocketFree> sock(nl_socket_alloc());
  if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return std::nullopt;
  if (!send_route_dump_request(sock.get())) return std::nullopt;

  std::vector<RouteInfo> routes;
  std::vector<std::byte> buffer(kReceiveBufferSize);
  for (;;) {
    ssize_t received = recv(nl_socket_get_fd(sock.get()), buffer.data(), buffer.size(), 0);
    // An early end or an error discards the routes gathered so far, since a better one may have
    // been still to come.
    if (received <= 0) return std::nullopt;
    switch (decode_route_dump({buffer.data(), static_cast<std::size_t>(received)}, routes)) {
      case DumpProgress::More:
        // Continues the outer for loop, not the switch: the next datagram appends to the same
        // vector.
        continue;
      case DumpProgress::Done:
        return choose_default_route(routes);
      case DumpProgress::Failed:
        return std::nullopt;
    }
  }
}

}  // namespace

RouteClassification classify_kernel_route() {
  if (!lomiri_connectivity_available()) return kUnclassified;
  return classify_interface(default_route_interface(), NetworkKind::Offline);
}

RouteClassification classify_platform_route(bool connected) {
  if (!lomiri_connectivity_available()) return kUnclassified;
  if (!connected) return {NetworkKind::Offline, std::nullopt, false};
  // The platform has already vouched for a connection, so a missing route must not turn into
  // Offline here.
  return classify_interface(default_route_interface(), NetworkKind::PotentiallyMetered);
}

std::optional<std::string> default_route_interface() {
  auto index = default_route_index();
  if (!index) return std::nullopt;
  // IF_NAMESIZE counts the terminating zero, so the name can be read as a C string below.
  std::array<char, IF_NAMESIZE> name{};
  if (!if_indextoname(*index, name.data())) return std::nullopt;
  std::string text(name.data());
  if (!usable_interface_name(text)) return std::nullopt;
  return text;
}

DumpProgress decode_route_dump(std::span<const std::byte> datagram,
                               std::vector<RouteInfo>& routes) {
  // The attributes read must hold at least four bytes.
  static const auto policy = [] {
    // Indexed by attribute type, hence one element more than RTA_MAX.
    std::array<nla_policy, RTA_MAX + 1> p{};
    p[RTA_TABLE].type = NLA_U32;
    p[RTA_OIF].type = NLA_U32;
    p[RTA_PRIORITY].type = NLA_U32;
    return p;
  }();

  // libnl takes the headers as mutable but only reads them here.
  auto* hdr = reinterpret_cast<nlmsghdr*>(const_cast<std::byte*>(datagram.data()));
  // Signed because nlmsg_next subtracts the aligned message length and may take it below zero. An
  // empty datagram skips the loop and gives More.
  int remaining = static_cast<int>(datagram.size());
  while (remaining > 0) {
    if (!nlmsg_ok(hdr, remaining)) return DumpProgress::Failed;  // also a length of 0
    switch (hdr->nlmsg_type) {
      case NLMSG_DONE:
        return DumpProgress::Done;
      case NLMSG_ERROR:
        // The error code is not read, so a code of 0 fails as well.
        return DumpProgress::Failed;
      case RTM_NEWROUTE: {
        nlattr* attrs[RTA_MAX + 1] = {};
        // Also fails when the message is too short for an rtmsg, which makes the header access
        // below valid.
        if (nlmsg_parse(hdr, sizeof(rtmsg), attrs, RTA_MAX, policy.data()) < 0)
          return DumpProgress::Failed;
        const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(hdr));
        RouteInfo route;
        route.type = rtm->rtm_type;
        route.dst_len = rtm->rtm_dst_len;
        // The header field has only 8 bits, so a table such as 1000 can be told only by the
        // attribute.
        route.table = attrs[RTA_TABLE] ? nla_get_u32(attrs[RTA_TABLE]) : rtm->rtm_table;
        if (attrs[RTA_OIF]) route.oif = nla_get_u32(attrs[RTA_OIF]);
        if (attrs[RTA_PRIORITY]) route.priority = nla_get_u32(attrs[RTA_PRIORITY]);
        routes.push_back(route);
        break;
      }
      default:
        break;
    }
    hdr = nlmsg_next(hdr, &remaining);
  }
  return DumpProgress::More;
}

std::optional<std::uint32_t> choose_default_route(std::span<const RouteInfo> routes) {
  const RouteInfo* best = nullptr;
  for (const auto& route : routes) {
    if (route.type != RTN_UNICAST || route.dst_len != 0 || route.table != RT_TABLE_MAIN ||
        !route.oif) {
      continue;
    }
    // The strict comparison keeps the earlier route on a tie: of priorities 600, 0, 0 the second
    // route is chosen.
    if (!best || route.priority < best->priority) best = &route;
  }
  if (!best) return std::nullopt;
  return best->oif;
}

}  // namespace tessarin_core::network
