// The connection owner task against scripted servers, for what Prosody cannot be made to do on
// demand: a stream size limit, and a Direct TLS server that fails before the stream is online.

#include <chrono>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "fixtures/xmpp_server/fake_server.hpp"
#include "owner_harness.hpp"
#include "proto/data_dirs.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "tessarin_session/actor/detach_stash.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_test::session {
namespace {

using namespace std::chrono_literals;
using tessarin_proto::managed_client::ServerOverride;
using tessarin_proto::test_support::tracked;
using tessarin_session::actor::ServerOverrides;
using ::testing::HasSubstr;

constexpr std::string_view kJid = "juliet@fake.test/tessarin-1";
constexpr std::string_view kAccount = "juliet@fake.test";
constexpr std::string_view kPeer = "romeo@fake.test";
constexpr std::string_view kLimits =
    "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>1000</max-bytes>"
    "<idle-seconds>30</idle-seconds></limits>";

ServerOverride reach(const FakeServer& server) {
  return ServerOverride{.endpoint = xmpp::dns::Endpoint{"127.0.0.1", server.port()},
                        .tls = {.extra_ca_file = server.ca_file()}};
}

FakeServer start_server(FakeServer::Tls tls) {
  auto server = FakeServer::start("fake.test", tls);
  if (!server) throw std::runtime_error(server.error().to_string());
  return std::move(*server);
}

// A chat message whose serialised form is exactly `size` bytes long.
xmpp::Element message_of_size(std::size_t size) {
  auto build = [](std::size_t padding) {
    return xmpp::Element("message", std::string(xmpp::ns::kClient))
        .set_attr("to", "romeo@fake.test")
        .set_attr("id", "m1")
        .append(xmpp::Element("body", std::string(xmpp::ns::kClient))
                    .append_text(std::string(padding, 'x')));
  };
  // An empty body would be written as <body/>.
  const std::size_t base = tessarin_session::actor::stanza_xml_len(build(1)) - 1;
  return build(size - base);
}

TEST(OwnerFakeServer, StanzasLongerThanTheAnnouncedLimitAreRefused) {
  base::log::ScopedLogCapture logs;
  FakeServer server = start_server(FakeServer::Tls::StartTls);
  OwnerHarness owner;
  owner.start(kJid, "pencil", ServerOverrides{.starttls = reach(server)});
  ASSERT_TRUE(server.login_after_starttls(kJid, "", kLimits));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 1; }));
  EXPECT_EQ(tessarin_test::proto::query_text(
                "SELECT value FROM app_state WHERE key = 'stream_max_bytes'"),
            "1000");
  EXPECT_TRUE(logs.contains("server idle window 30s is tighter than the 30s keepalive"));

  ASSERT_TRUE(
      owner.sender().send_tracked_stanza(message_of_size(1000), tracked("fits", kAccount, kPeer)));
  auto written = server.read_until("</message>");
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.transport_sent.size() == 1; }));
  EXPECT_EQ(owner.record().transport_sent[0].tracked.command.local_id.str(), "fits");
  const std::uint64_t count = owner.outbound_count();

  ASSERT_TRUE(owner.sender().send_tracked_stanza(message_of_size(1001),
                                                 tracked("too-long", kAccount, kPeer)));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.transport_failed.size() == 1; }));
  const auto failed = owner.record().transport_failed[0];
  EXPECT_EQ(failed.tracked.command.local_id.str(), "too-long");
  EXPECT_EQ(failed.error, "stanza size 1001 bytes exceeds server limit 1000 bytes");
  EXPECT_EQ(owner.outbound_count(), count);
  // Only the written one was counted as traffic, with the length measured for the check.
  const auto traffic = owner.record().traffic;
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_TRUE(traffic[0].outgoing);
  EXPECT_EQ(traffic[0].bytes, 1000u);
  EXPECT_EQ(traffic[0].account, kAccount);
  EXPECT_TRUE(logs.contains(
      "xmpp owner task: outbound stanza 1001B exceeds server max-bytes 1000B; not sending"));
  // Nothing of it reached the server.
  ASSERT_TRUE(owner.sender().send_nonza(xmpp::Element("r", "urn:xmpp:sm:3")));
  auto next = server.read_until("/>");
  ASSERT_TRUE(next);
  EXPECT_THAT(*next, ::testing::Not(HasSubstr("too-long")));
}

TEST(OwnerFakeServer, DirectTlsFailingBeforeOnlineFallsBackToStartTlsOnce) {
  base::log::ScopedLogCapture logs;
  FakeServer direct = start_server(FakeServer::Tls::Direct);
  FakeServer starttls = start_server(FakeServer::Tls::StartTls);
  OwnerHarness owner;
  owner.start(kJid, "pencil",
              ServerOverrides{.direct_tls = reach(direct), .starttls = reach(starttls)});
  ASSERT_TRUE(direct.accept());
  direct.drop();
  ASSERT_TRUE(starttls.login_after_starttls(kJid, "sm-1", ""));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 1; }));
  const auto record = owner.record();
  EXPECT_EQ(record.disconnects, 0u);  // the failed attempt is not the session's business
  EXPECT_EQ(record.sm_cells, 2u);     // the first client's cell, then the new client's
  EXPECT_TRUE(
      logs.contains("xmpp owner task: Direct TLS failed before Online, falling back to STARTTLS"));
  EXPECT_EQ(tessarin_test::proto::query_text(
                "SELECT value FROM app_state WHERE key = 'conn_method:fake.test'"),
            "starttls");
  EXPECT_EQ(tessarin_test::proto::query_text(
                "SELECT value FROM app_state WHERE key = 'active_conn_method'"),
            "starttls");

  // Online once: a later loss of the stream is the session's, not another fallback.
  starttls.drop();
  ASSERT_TRUE(owner.wait_exit());
  EXPECT_EQ(owner.record().disconnects, 1u);
  EXPECT_FALSE(tessarin_test::proto::query_text(
      "SELECT previd FROM sm_state WHERE account = 'juliet@fake.test'"));
}

// A suspend right behind a message: the message was written under stream management, so its
// sequence number still reaches the session although the loop ends at once.
TEST(OwnerFakeServer, ATrackedStanzaWrittenJustBeforeADetachIsStillSequenced) {
  constexpr std::string_view kNurse = "nurse@fake.test/tessarin-1";
  FakeServer server = start_server(FakeServer::Tls::StartTls);
  OwnerHarness owner;
  owner.start(kNurse, "pencil", ServerOverrides{.starttls = reach(server)});
  ASSERT_TRUE(server.login_after_starttls(kNurse, "sm-9", ""));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 1; }));

  ASSERT_TRUE(owner.sender().send_tracked_stanza(message_of_size(300),
                                                 tracked("last", "nurse@fake.test", kPeer)));
  ASSERT_TRUE(owner.sender().detach());
  ASSERT_TRUE(owner.wait_exit());
  const auto record = owner.record();
  ASSERT_EQ(record.sequenced.size(), 1u);
  EXPECT_EQ(record.sequenced[0].tracked.command.local_id.str(), "last");
  EXPECT_EQ(record.sequenced[0].position.stream_id, "sm-9");
  EXPECT_EQ(record.sequenced[0].position.seq, 1u);
  EXPECT_TRUE(record.transport_failed.empty());
  EXPECT_TRUE(record.transport_sent.empty());
}

}  // namespace
}  // namespace tessarin_test::session
