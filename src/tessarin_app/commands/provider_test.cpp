/*
 * Checks the provider and server information answers at three levels: the plain text helpers, the
 * stored push state, and a command actor asked with and without a session. Stored facts are
 * written to the test database before the request goes out, and the answers built from them are
 * compared as whole structs, so an unexpected extra value shows too. The fixture keeps the
 * distributor check off any real bus.
 */
#include "tessarin_app/commands/provider.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/session_commands_test_support.hpp"
#include "tessarin_app/unifiedpush.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_proto/sm/push_groupchat_filter.hpp"

namespace {
namespace provider_test {

namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::PrimeStatus;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_app::commands::test_support::ContactsHarness;
using tessarin_core::models::ProviderFeatureSupport;
using tessarin_core::models::ServerInfoSummary;
using tessarin_session::actor::test_support::database_loop;
using tessarin_session::actor::test_support::exec;

// Blocks the test thread until the task has finished on the database loop's executor, so a test
// can use the value or the stored row on its next line.
template <class T>
T run(rt::Task<T> task) {
  return rt::test_support::block_on(database_loop().executor(), std::move(task));
}

// No session bus: the distributor check fails at once instead of starting one.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    // Set in the constructor because it has to be in place before the test body creates a harness
    // or starts a task that looks for the bus.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessarin-provider-test");
  }

  tessarin_core::test_support::ScopedEnv env_;
};

// With "a@b@c" the search from the end gives "c" and not "b@c"; "me@" gives an empty domain, while
// a text without an at sign comes back whole.
TEST(ProviderDomain, IsTheTextAfterTheLastAtSign) {
  for (const auto& [account, domain] :
       {std::pair{"me@example.org", "example.org"}, std::pair{"a@b@c", "c"},
        std::pair{"example.org", "example.org"}, std::pair{"me@", ""}}) {
    EXPECT_EQ(tessarin_app::commands::account_domain(account), domain) << account;
  }
  // Neither the bare prefix nor the unique name ":1.4" counts as a distributor; a name needs
  // something after the prefix, as "ntfy" here.
  const std::vector<std::string> names = {"org.unifiedpush.Distributor", ":1.4",
                                          "org.unifiedpush.Distributor.ntfy"};
  EXPECT_EQ(tessarin_app::unifiedpush::distributor_names(names),
            std::vector<std::string>{"org.unifiedpush.Distributor.ntfy"});
}

TEST_F(ProviderTest, PrimeStatusNeedsAStoredStateBeforeTheFilterCounts) {
  // The marker file is written before this account has a stored state, so the first check proves
  // that the marker alone leaves the filter off.
  tessarin_core::test_support::write_text(tessarin_proto::sm::groupchat_filter_path(), "1\n");
  EXPECT_EQ(run(tessarin_app::commands::prime_status("prime@x")), PrimeStatus{});
  run(tessarin_proto::sm::store(
      "prime@x", {.previd = "stream-1", .inbound_h = 3, .muc_count = 2, .saved_at = 1700}));
  EXPECT_EQ(
      run(tessarin_app::commands::prime_status("prime@x")),
      (PrimeStatus{.primed = true, .muc_count = 2, .saved_at = 1700, .groupchat_filter = true}));
  // The content counts and not just the file's presence: "1" with a line end switched the filter
  // on above, "11" does not.
  tessarin_core::test_support::write_text(tessarin_proto::sm::groupchat_filter_path(), "11");
  EXPECT_FALSE(run(tessarin_app::commands::prime_status("prime@x")).groupchat_filter);
  std::filesystem::remove(tessarin_proto::sm::groupchat_filter_path());
}

TEST_F(ProviderTest, WithoutASessionTheStoredFactsAreReportedAndTheRestIsUnknown) {
  exec(
      "INSERT INTO server_info (account, domain, software_name, support_json) VALUES"
      " ('info@example.org', 'example.org', 'Prosody', '[\"xmpp:help@example.org\"]');"
      "INSERT OR REPLACE INTO app_state VALUES ('bound_jid', 'info@example.org/phone'),"
      " ('active_conn_method', 'direct_tls'), ('stream_max_bytes', '0100'),"
      " ('stream_idle_seconds', '300')");
  CommandHarness harness;
  // No session supplies these values here, so they are set on the actor itself before the request
  // is sent.
  harness.on_actor([](CommandActor& a) {
    a.account = "info@example.org";
    a.account_from_session = true;
    a.push_registered = true;
  });
  const auto info = harness.send(messages::RequestProviderInfo{}).value();
  EXPECT_TRUE(info.success);
  EXPECT_TRUE(info.xmpp_push_enabled);
  EXPECT_FALSE(info.push_token_available || info.background_active || info.distributor_available ||
               info.server_supports_push || info.push_service_responds);
  EXPECT_EQ(info.provider_feature_support, ProviderFeatureSupport{});
  // The stream limits are passed on as stored text, so "0100" keeps its leading zero, while
  // 'direct_tls' is turned into a display name.
  EXPECT_EQ(info.server_info, (ServerInfoSummary{.domain = "example.org",
                                                 .own_jid = "info@example.org/phone",
                                                 .connection_type = "Direct TLS",
                                                 .max_stanza_bytes = "0100",
                                                 .stream_idle_seconds = "300",
                                                 .software_name = "Prosody",
                                                 .support = {"xmpp:help@example.org"}}));

  exec("UPDATE app_state SET value = 'tcp' WHERE key = 'active_conn_method'");
  EXPECT_EQ(harness.send(messages::RequestProviderInfo{}).value().server_info.connection_type, "");
  // The stored rows are still there, yet this request does not fall back on them: without a
  // session the summary is empty.
  EXPECT_EQ(harness.send(messages::RequestServerInfo{}).value(), ServerInfoSummary{});
}

TEST_F(ProviderTest, TheSessionsAnswersArePassedOn) {
  ContactsHarness harness({.features = {.stream_management = true, .pep = true},
                           .push = {.server_supports_push = true},
                           .server_info = {.domain = "live.example", .fast_login = true}});
  const auto info = harness.send(messages::RequestProviderInfo{}).value();
  EXPECT_EQ(info.provider_feature_support,
            (ProviderFeatureSupport{.stream_management = true, .pep = true}));
  EXPECT_TRUE(info.server_supports_push);
  EXPECT_FALSE(info.push_service_responds);
  EXPECT_EQ(harness.send(messages::RequestServerInfo{}).value(),
            (ServerInfoSummary{.domain = "live.example", .fast_login = true}));
}

}  // namespace provider_test
}  // namespace
