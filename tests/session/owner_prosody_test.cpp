// The connection owner task against Prosody, with a stand-in for the session actor: online on
// Direct TLS, stanzas both ways with delivery tracking, the stream-management state persisted
// on request, a lost connection ending the owner (the stored session cleared, io.lock free) and
// a new owner coming online, and a logout closing the stream.

#include <algorithm>
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/prosody/tcp_proxy.hpp"
#include "owner_harness.hpp"
#include "proto/data_dirs.hpp"
#include "rt/oneshot.hpp"
#include "session_fixture.hpp"
#include "tessarin_core/notify_seen.hpp"

namespace tessarin_test::session {
namespace {

using namespace std::chrono_literals;
using proto::query_text;
using tessarin_session::actor::test_support::message_body;
using ::testing::ElementsAre;

constexpr std::string_view kAlice = "alice@localhost";

class OwnerProsodyTest : public OwnerProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob"}, kPassword); }

  std::optional<std::string> stored_previd() {
    return query_text("SELECT previd FROM sm_state WHERE account = 'alice@localhost'");
  }
  bool io_lock_free() {
    auto lock = block(tessarin_core::notify_seen::IoLock::try_acquire());
    return lock && *lock;
  }
};

TEST_F(OwnerProsodyTest, ExchangesStanzasSurvivesALostConnectionAndLogsOut) {
  TcpProxy proxy(server_->ports().c2s_direct_tls);
  OwnerHarness owner;
  owner.start("alice@localhost/phone", std::string(kPassword), reach(proxy.port()));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 1; }));
  const xmpp::stream::Online online = *owner.record().last_online;
  ASSERT_TRUE(online.sm_stream_id);
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'conn_method:localhost'"),
            "direct_tls");
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'active_conn_method'"),
            "direct_tls");

  proto::LiveClient bob(*server_, "bob@localhost/desk", auth("bob@localhost"));
  const xmpp::stream::Online bob_online = bob.expect<xmpp::stream::Online>();

  // Out: written under stream management, so its sequence number is reported.
  ASSERT_TRUE(owner.sender().send_tracked_stanza(chat("to bob", bob_online.bound_jid.str()),
                                                 tracked("m1", kAlice, "bob@localhost")));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.sequenced.size() == 1; }));
  EXPECT_EQ(owner.record().sequenced[0].position.stream_id, *online.sm_stream_id);
  EXPECT_EQ(message_body(bob.expect<xmpp::stream::StanzaReceived>().stanza), "to bob");
  EXPECT_GE(owner.outbound_count(), 1u);

  // In: every message reaches the session once, in order.
  for (std::string_view body : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(bob.run(bob->sender.send_stanza(chat(body, online.bound_jid.str()))));
  }
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.bodies.size() == 3; }));
  EXPECT_THAT(owner.record().bodies, ElementsAre("b1", "b2", "b3"));
  // Traffic both ways reaches the data-usage actor; without an announced limit no size is
  // measured.
  const auto traffic = owner.record().traffic;
  const auto in = std::ranges::count_if(traffic, [](const auto& t) { return !t.outgoing; });
  const auto out = std::ranges::count_if(traffic, [](const auto& t) { return t.outgoing; });
  EXPECT_GE(in, 3);
  EXPECT_GE(out, 1);
  EXPECT_TRUE(std::ranges::none_of(traffic, [](const auto& t) { return t.bytes.has_value(); }));

  // A suspend asks for the state to be stored for whoever takes the stream next.
  auto [persisted, persisted_rx] = rt::oneshot::channel<std::monostate>();
  ASSERT_TRUE(owner.sender().persist_sm(std::move(persisted)));
  ASSERT_TRUE(persisted_rx.blocking_receive_for(20s));
  EXPECT_EQ(stored_previd(), *online.sm_stream_id);

  // A lost connection ends the owner as a fatal end: the session hears of it, the stored
  // state is cleared and io.lock is free for the next owner.
  proxy.cut();
  ASSERT_TRUE(owner.wait_exit());
  EXPECT_EQ(owner.record().disconnects, 1u);
  EXPECT_FALSE(stored_previd());
  EXPECT_TRUE(io_lock_free());

  owner.start("alice@localhost/phone", std::string(kPassword), reach());
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.onlines == 2; }));
  const xmpp::stream::Online again = *owner.record().last_online;
  EXPECT_FALSE(again.resumed);
  ASSERT_TRUE(bob.run(bob->sender.send_stanza(chat("b4", again.bound_jid.str()))));
  ASSERT_TRUE(owner.wait_for([](const auto& r) { return r.bodies.size() == 4; }));
  EXPECT_THAT(owner.record().bodies, ElementsAre("b1", "b2", "b3", "b4"));

  // A logout closes the stream for good.
  ASSERT_TRUE(owner.sender().logout());
  ASSERT_TRUE(owner.wait_exit());
  EXPECT_FALSE(stored_previd());
  EXPECT_TRUE(io_lock_free());
  bob.run(bob->close());
}

}  // namespace
}  // namespace tessarin_test::session
