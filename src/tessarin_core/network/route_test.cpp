/*
 * Checks each step of the route lookup on its own, with netlink messages built in memory by libnl,
 * and then the classify functions as a whole. The helpers build single messages and join them into
 * datagrams, so decoding runs without a socket. The choice among routes is tested on plain
 * RouteInfo values. The classification tests switch the process-wide connectivity flag on and set
 * it back to false at their end, and the last one talks to the real kernel.
 */
#include "tessarin_core/network/route.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

namespace network = tessarin_core::network;
using network::DumpProgress;
using network::NetworkKind;
using network::RouteClassification;
using network::RouteInfo;

namespace {

struct Attrs {
  std::optional<std::uint32_t> table, oif, priority;
};

// The bytes of a message built with libnl, which frees it.
std::vector<std::byte> take_bytes(nl_msg* msg) {
  // Points into msg, so the bytes must be copied before the message is freed.
  const nlmsghdr* hdr = nlmsg_hdr(msg);
  std::vector<std::byte> bytes(hdr->nlmsg_len);
  std::memcpy(bytes.data(), hdr, bytes.size());
  nlmsg_free(msg);
  return bytes;
}

// One netlink message as the kernel would send it.
std::vector<std::byte> message(int type, const rtmsg& header = {}, const Attrs& attrs = {}) {
  nl_msg* msg = nlmsg_alloc_simple(type, NLM_F_MULTI);
  // A type that matches neither branch, such as RTM_NEWLINK, is sent as a bare header.
  if (type == RTM_NEWROUTE) {
    rtmsg copy = header;
    nlmsg_append(msg, &copy, sizeof copy, NLMSG_ALIGNTO);
    if (attrs.table) nla_put_u32(msg, RTA_TABLE, *attrs.table);
    if (attrs.oif) nla_put_u32(msg, RTA_OIF, *attrs.oif);
    if (attrs.priority) nla_put_u32(msg, RTA_PRIORITY, *attrs.priority);
  } else if (type == NLMSG_DONE || type == NLMSG_ERROR) {
    // Both types carry an int first, though the decoder decides on the message type alone.
    int code = 0;
    nlmsg_append(msg, &code, sizeof code, NLMSG_ALIGNTO);
  }
  return take_bytes(msg);
}

// The address family is fixed to AF_INET; the decoder does not look at it.
rtmsg route_header(std::uint8_t type, std::uint8_t dst_len, std::uint8_t table) {
  rtmsg h{};
  h.rtm_family = AF_INET;
  h.rtm_type = type;
  h.rtm_dst_len = dst_len;
  h.rtm_table = table;
  return h;
}

std::vector<std::byte> datagram(std::initializer_list<std::vector<std::byte>> messages) {
  std::vector<std::byte> out;
  // Plain joining works because libnl pads each part to four bytes, so every message built here
  // has an aligned length and nlmsg_next lands on the next one. With an interface and a priority
  // that is 16 + 12 + 8 + 8 = 44 bytes.
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(RouteDump, DecodesRoutesAndStopsAtDone) {
  std::vector<RouteInfo> routes;
  // Holds no NLMSG_DONE, so the decoder must ask for more after reading all three messages.
  auto first = datagram({
      message(RTM_NEWROUTE, route_header(RTN_UNICAST, 0, RT_TABLE_MAIN),
              {.oif = 2, .priority = 600}),
      message(RTM_NEWLINK),  // other messages are skipped
      message(RTM_NEWROUTE, route_header(RTN_UNICAST, 0, RT_TABLE_UNSPEC),
              {.table = RT_TABLE_MAIN, .oif = 3}),
  });
  EXPECT_EQ(network::decode_route_dump(first, routes), DumpProgress::More);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].oif, 2u);
  EXPECT_EQ(routes[0].priority, 600u);
  EXPECT_EQ(routes[0].table, static_cast<std::uint32_t>(RT_TABLE_MAIN));
  EXPECT_EQ(routes[1].table, static_cast<std::uint32_t>(RT_TABLE_MAIN));  // from RTA_TABLE
  EXPECT_EQ(routes[1].priority, 0u);

  // The vector is passed on from the first datagram and must grow from two to three. The /24 route
  // is appended too, because sorting out non-default routes is left to choose_default_route.
  auto last = datagram(
      {message(RTM_NEWROUTE, route_header(RTN_UNICAST, 24, RT_TABLE_MAIN)), message(NLMSG_DONE)});
  EXPECT_EQ(network::decode_route_dump(last, routes), DumpProgress::Done);
  EXPECT_EQ(routes.size(), 3u);
}

TEST(RouteDump, FailsOnErrorsAndUndecodableMessages) {
  std::vector<RouteInfo> routes;
  EXPECT_EQ(network::decode_route_dump(message(NLMSG_ERROR), routes), DumpProgress::Failed);

  auto zero_length = message(RTM_NEWROUTE, route_header(RTN_UNICAST, 0, RT_TABLE_MAIN));
  // A length below the header size must be refused by nlmsg_ok, since stepping on by 0 bytes would
  // not advance the loop.
  reinterpret_cast<nlmsghdr*>(zero_length.data())->nlmsg_len = 0;
  EXPECT_EQ(network::decode_route_dump(zero_length, routes), DumpProgress::Failed);

  auto truncated = message(RTM_NEWROUTE, route_header(RTN_UNICAST, 0, RT_TABLE_MAIN), {.oif = 1});
  // The header still announces 16 + 12 + 8 = 36 bytes while only 32 are left, so the message does
  // not fit the datagram.
  truncated.resize(truncated.size() - 4);
  EXPECT_EQ(network::decode_route_dump(truncated, routes), DumpProgress::Failed);

  // An output-interface attribute too short to hold its value.
  nl_msg* msg = nlmsg_alloc_simple(RTM_NEWROUTE, 0);
  rtmsg header = route_header(RTN_UNICAST, 0, RT_TABLE_MAIN);
  nlmsg_append(msg, &header, sizeof header, NLMSG_ALIGNTO);
  std::uint16_t two = 2;
  // Two bytes of payload fall short of the four that NLA_U32 in the decoder's policy demands, so
  // nlmsg_parse rejects the whole message.
  nla_put(msg, RTA_OIF, sizeof two, &two);
  EXPECT_EQ(network::decode_route_dump(take_bytes(msg), routes), DumpProgress::Failed);
}

TEST(RouteChoice, LowestPriorityOfTheMainTableUnicastDefaults) {
  // The defaults describe an eligible route, so each case spells out only the property that rules
  // a route out.
  auto route = [](std::uint32_t oif, std::uint32_t priority, std::uint8_t type = RTN_UNICAST,
                  std::uint8_t dst_len = 0, std::uint32_t table = RT_TABLE_MAIN) {
    return RouteInfo{type, dst_len, table, oif, priority};
  };
  struct Case {
    const char* what;
    std::vector<RouteInfo> routes;
    std::optional<std::uint32_t> chosen;
  };
  // Where a route must be passed over, it has priority 0 against 50 for the other, so it would win
  // if its filter were missing.
  const Case cases[] = {
      {"lowest priority wins", {route(1, 600), route(2, 100)}, 2},
      {"first among equals", {route(1, 100), route(2, 100)}, 1},
      {"missing priority counts as 0", {route(1, 1), route(2, 0)}, 2},
      {"other table", {route(1, 0, RTN_UNICAST, 0, RT_TABLE_LOCAL), route(2, 50)}, 2},
      {"not unicast", {route(1, 0, RTN_BLACKHOLE), route(2, 50)}, 2},
      {"not a default route", {route(1, 0, RTN_UNICAST, 24)}, std::nullopt},
      {"no output interface",
       {RouteInfo{RTN_UNICAST, 0, RT_TABLE_MAIN, std::nullopt, 0}},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network::choose_default_route(c.routes), c.chosen) << c.what;
}

TEST(RouteClassifications, GatedByTheConnectivityFlag) {
  const RouteClassification unknown{NetworkKind::Unknown, std::nullopt, false};
  // With the flag off, the answer is Unknown whatever the argument, even for a connection reported
  // as absent.
  network::set_lomiri_connectivity_available(false);
  EXPECT_EQ(network::classify_kernel_route(), unknown);
  EXPECT_EQ(network::classify_platform_route(true), unknown);
  EXPECT_EQ(network::classify_platform_route(false), unknown);

  network::set_lomiri_connectivity_available(true);
  // Needs no routing table: without a connection the function returns before any socket is opened.
  EXPECT_EQ(network::classify_platform_route(false),
            (RouteClassification{NetworkKind::Offline, std::nullopt, false}));
  network::set_lomiri_connectivity_available(false);
}

// Reads this machine's real routing table; what it finds depends on the machine.
TEST(RouteClassifications, SmokeReadsTheRealDefaultRoute) {
  auto name = network::default_route_interface();
  // Having no default route is a valid outcome, for example in a container without a network.
  if (name) {
    EXPECT_TRUE(network::usable_interface_name(*name));
  }

  network::set_lomiri_connectivity_available(true);
  auto kernel = network::classify_kernel_route();
  // A missing name yields the Offline fallback, while a found interface is classified as one of
  // the other kinds, so the two go together.
  EXPECT_EQ(kernel.interface.has_value(), kernel.kind != NetworkKind::Offline);
  EXPECT_NE(kernel.kind, NetworkKind::Unknown);
  auto platform = network::classify_platform_route(true);
  // With a connection reported, the fallback is PotentiallyMetered. The two kinds are not compared
  // with each other, as each call reads the routes anew.
  EXPECT_NE(platform.kind, NetworkKind::Offline);
  network::set_lomiri_connectivity_available(false);
}

}  // namespace
