// The push enable and disable requests (XEP-0357) as Prosody's push module takes them: with and
// without the group-chat filter, for one node and for every node of the service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "data_dirs.hpp"
#include "live_client.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/managed_client_push.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::managed_client {
namespace {

using namespace std::chrono_literals;
using tessarin_test::proto::LiveClient;

// One account enables push for two nodes, the second with a group-chat filter, and then disables
// them over a live session. Each request must get a result answer, and the counts in the server's
// log confirm that the module acted on it.
constexpr std::string_view kPassword = "correct horse";

// The search resumes one character after each hit, so overlapping matches would be counted
// separately.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(PushTest, TheServersPushModuleAcceptsEnableAndDisable) {
  auto server = tessarin_test::Prosody::start();
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(server->register_account("dave", kPassword));
  rt::Arbiter loop("proto-test");
  auto auth = rt::test_support::block_on(
      loop.executor(), load_auth_config("dave@localhost", std::string(kPassword)));
  ASSERT_TRUE(auth) << auth.error().to_string();
  LiveClient client(*server, "dave@localhost/phone", std::move(*auth));
  client.expect<xmpp::stream::Online>();

  // The lambda returns void so that ASSERT can be used in it; a failure ends that round trip but
  // not the test.
  auto round_trip = [&](base::Result<xmpp::Element> request) {
    EXPECT_TRUE(request) << request.error().to_string();
    if (!request) return;
    auto answer = client.run(client->iq.request(std::move(*request), 10s));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(xmpp::iq_type(*answer), xmpp::IqType::Result) << answer->to_string();
  };

  round_trip(build_enable_iq("push-1", "node-1", "unifiedpush"));
  auto filtered = build_enable_iq("push-2", "node-2", "unifiedpush");
  ASSERT_TRUE(filtered);
  // The two rooms differ in their last flag, so the filter is built from both values.
  ASSERT_TRUE(append_groupchat_filter(*filtered, {{"room@conference.localhost", "dave", true},
                                                  {"other@conference.localhost", "dave", false}}));
  round_trip(std::move(filtered));
  round_trip(build_disable_iq("push-3", "node-1"));
  // Without a node the request covers the whole service. Node-1 is already gone, so this one
  // removes node-2, which gives two disable entries in the log.
  round_trip(build_disable_iq("push-4", std::nullopt));
  client.run(client->close());

  // The module registered both nodes and removed them again.
  const std::string log = tessarin_test::proto::server_log(*server);
  EXPECT_EQ(occurrences(log, "Push notifications enabled"), 2u);
  EXPECT_EQ(occurrences(log, "Push notifications disabled"), 2u);
}

}  // namespace
}  // namespace tessarin_proto::managed_client
