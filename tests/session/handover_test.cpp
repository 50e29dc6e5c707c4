// The whole hand-over, against Prosody with the stand-in push helper program, while a peer
// keeps writing: the application's owner task detaches (stashing what arrived during the drain
// and storing the session), the helper resumes the session and keeps what arrives, the
// application's next owner task takes the stream back (the helper lets go once it sees the
// intent to connect) and resumes it, and the push-raw takeover feeds what was stashed to the
// session. Every message reaches the session exactly once.

#include <chrono>
#include <map>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/push_helper/push_helper.hpp"
#include "owner_harness.hpp"
#include "proto/data_dirs.hpp"
#include "session_fixture.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/push_takeover.hpp"

namespace tessarin_test::session {
namespace {
namespace handover_test {

using namespace std::chrono_literals;
using proto::query_text;

constexpr std::string_view kDave = "dave@localhost";
// Each wait outlasts a keepalive cycle (30 s of silence, then a probe): on a loaded machine
// the server was seen holding a connection's input back until that probe.
constexpr std::chrono::seconds kPatience{75};

class HandOverTest : public OwnerProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"dave", "erin"}, kPassword); }

  // The peer writes `count` messages numbered from `first` to dave's bound address.
  void write(proto::LiveClient& peer, const std::string& to, int first, int count) {
    for (int n = first; n < first + count; ++n) {
      ASSERT_TRUE(peer.run(peer->sender.send_stanza(chat(fmt::format("m{}", n), to))));
    }
  }

  std::int64_t rows_from(std::string_view writer) {
    auto count = query_text(fmt::format(
        "SELECT count(*) FROM push_raw_stanzas WHERE account = 'dave@localhost' AND writer = '{}'",
        writer));
    return count ? std::stoll(*count) : 0;
  }

  tessarin_core::test_support::TempDir work_;
};

TEST_F(HandOverTest, DetachToTheHelperAndTakeBackDeliversEveryMessageOnce) {
  OwnerHarness owner;
  owner.start("dave@localhost/phone", std::string(kPassword), reach());
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 1; }, kPatience));
  const std::string dave = owner.record().last_online->bound_jid.str();
  proto::LiveClient erin(*server_, "erin@localhost/desk", auth("erin@localhost"));
  erin.expect<xmpp::stream::Online>();

  write(erin, dave, 1, 5);
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.bodies.size() == 5; }, kPatience));

  // Suspended: the owner detaches while the peer goes on writing.
  ASSERT_TRUE(owner.sender().detach());
  write(erin, dave, 6, 5);
  ASSERT_TRUE(owner.wait_exit(kPatience));
  ASSERT_TRUE(query_text("SELECT previd FROM sm_state WHERE account = 'dave@localhost'"));

  auto helper = PushHelper::start(
      PushHelperOptions::for_server(*server_, std::string(kDave), std::string(kPassword)),
      work_.path());
  ASSERT_TRUE(helper) << helper.error().to_string();
  ASSERT_TRUE(helper->wait_ready(kPatience)) << helper->log();
  write(erin, dave, 11, 5);
  // Messages 6 to 15 are stashed by either writer, but those the owner read before it took
  // the detach in reached the session live.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        const auto live_after_detach = static_cast<std::int64_t>(owner.record().bodies.size()) - 5;
        return rows_from("push") + rows_from("session") + live_after_detach >= 10;
      },
      kPatience))
      << helper->log();

  // Resumed: the next owner asks for the stream back while the peer still writes.
  owner.start("dave@localhost/phone", std::string(kPassword), reach());
  write(erin, dave, 16, 5);
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 2; }, kPatience))
      << helper->log();
  EXPECT_TRUE(owner.record().last_online->resumed);
  ASSERT_TRUE(helper->wait_exit(kPatience)) << helper->log();

  auto bus = rt::start<tessarin_proto::events::EventBus>(owner.executor());
  owner.run(tessarin_session::actor::run_push_raw_takeover(std::string(kDave),
                                                           owner.session().inject_stashed, bus));
  write(erin, dave, 21, 5);
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.bodies.size() >= 25; }, kPatience));
  std::map<std::string, int> seen;
  for (const std::string& body : owner.record().bodies) ++seen[body];
  for (int n = 1; n <= 25; ++n) EXPECT_EQ(seen[fmt::format("m{}", n)], 1) << "m" << n;
  EXPECT_EQ(owner.record().bodies.size(), 25u);
  // What the helper kept reached the session through the takeover.
  EXPECT_GE(rows_from("push"), 5);
  EXPECT_EQ(owner.record().injected.size(),
            static_cast<std::size_t>(rows_from("push") + rows_from("session")));
  EXPECT_FALSE(query_text(
      "SELECT uid FROM push_raw_stanzas WHERE account = 'dave@localhost' AND is_processed = 0"));

  ASSERT_TRUE(owner.sender().logout());
  ASSERT_TRUE(owner.wait_exit(kPatience));
  erin.run(erin->close());
}

}  // namespace handover_test
}  // namespace
}  // namespace tessarin_test::session
