/*
 * Checks the DNS code without any network. The resolver tests use a configuration file that does
 * not exist, so a lookup that reaches the query stage fails there, which separates answers made
 * locally from those that need a server. The ordering test replaces the random source by fixed
 * draws.
 */
#include "xmpp/dns.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"

namespace xmpp::dns {
namespace {
namespace dns_test {

using ::testing::ElementsAre;

TEST(DnsConfigTest, UnreadableConfigurationGivesAResolverWithoutNameServers) {
  auto resolver = Resolver::from_resolv_conf("/nonexistent/resolv.conf");
  ASSERT_TRUE(resolver) << resolver.error().to_string();
  rt::Arbiter arbiter("dns-test");
  auto records = rt::test_support::block_on(arbiter.executor(),
                                            resolver->lookup_srv("_xmpp-client._tcp.a.test"));
  // Having no servers is an error, not an empty list; below, locate() turns that same error into
  // the domain on the default port.
  EXPECT_FALSE(records);
  auto endpoints = rt::test_support::block_on(arbiter.executor(),
                                              locate(&*resolver, starttls_service(), "a.test"));
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(*endpoints, ElementsAre(Endpoint{"a.test", 5222}));
  EXPECT_FALSE(Resolver::with_servers("not an address"));
}

TEST(DnsConfigTest, LocalhostNamesAreLoopbackWithoutAnyNameServer) {
  auto resolver = Resolver::from_resolv_conf("/nonexistent/resolv.conf");
  ASSERT_TRUE(resolver);
  rt::Arbiter arbiter("dns-test");
  for (const char* host : {"localhost", "LocalHost.", "conference.localhost"}) {
    auto addresses = rt::test_support::block_on(arbiter.executor(), resolver->lookup_host(host));
    ASSERT_TRUE(addresses) << host << ": " << addresses.error().to_string();
    EXPECT_THAT(*addresses, ElementsAre("127.0.0.1", "::1")) << host;
  }
  auto endpoints = rt::test_support::block_on(
      arbiter.executor(), locate(&*resolver, direct_tls_service(), "localhost"));
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(*endpoints, ElementsAre(Endpoint{"localhost", 5223}));
  // Here "localhost" is only the first label, so the name needs a real query, which fails for want
  // of a server.
  EXPECT_FALSE(rt::test_support::block_on(arbiter.executor(),
                                          resolver->lookup_host("localhost.example.org")));
}

TEST(SrvOrderTest, PrioritiesAscendAndWeightsDecideWithinAPriority) {
  std::vector<SrvRecord> records = {
      {"c", 1, 20, 0}, {"a", 1, 10, 0}, {"heavy", 1, 10, 60}, {"light", 1, 10, 40}};
  struct Case {
    std::uint32_t draw_fraction;  // 0: smallest draw, 1: largest
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, {"a", "heavy", "light", "c"}},
           {1, {"light", "heavy", "a", "c"}},
       }) {
    // With the largest draws, 100 is first reached at "light" (0, 60, 100), then 60 at "heavy",
    // and "a" remains. A draw of 0 takes the first record left each time, so the sorted order
    // stands.
    auto ordered =
        order_srv(records, [&](std::uint32_t bound) { return c.draw_fraction ? bound : 0; });
    std::vector<std::string> targets;
    for (const SrvRecord& r : ordered) targets.push_back(r.target);
    EXPECT_EQ(targets, c.expected) << "draw " << c.draw_fraction;
  }
  // A draw of 50 out of 100 falls within the first 60 of "heavy" (after the zero weight).
  std::vector<std::uint32_t> draws = {50, 40, 0};
  std::size_t next = 0;
  auto ordered = order_srv(records, [&](std::uint32_t bound) {
    // The second draw of 40 meets the weights 0 and 40 and takes "light". Once the list is used up
    // the draw is 0, which serves "c", alone in its group.
    return std::min(bound, next < draws.size() ? draws[next++] : 0u);
  });
  EXPECT_EQ(ordered[0].target, "heavy");
  EXPECT_EQ(ordered[1].target, "light");
  EXPECT_EQ(ordered[2].target, "a");
  EXPECT_EQ(ordered[3].target, "c");
}

}  // namespace dns_test
}  // namespace
}  // namespace xmpp::dns
