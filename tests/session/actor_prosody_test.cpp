// The session actor against Prosody with the real owner task, a recording route and an
// independent peer (slixmpp): a login comes online and announces itself, the peer's messages
// reach the route in order and one at a time, a wrong password fails the login and stores
// nothing, a connect while online resumes the stream without losing or repeating a message,
// and a resumption the server no longer knows becomes a fresh bind.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/log_capture.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_prosody_test {

using namespace std::chrono_literals;
using proto::query_text;
using tessarin_session::actor::XmppActor;
using State = tessarin_core::connection::ConnectionState;
using tessarin_core::connection::ConnectionPhase;

bool has_presence_from(const std::vector<nlohmann::json>& events, std::string_view bare,
                       std::string_view needle) {
  return std::ranges::any_of(events, [&](const auto& e) {
    if (e["event"] != "presence") return false;
    const std::string from = e["from"];
    const std::string xml = e["xml"];
    return from.starts_with(std::string(bare) + "/") && xml.find(needle) != std::string::npos;
  });
}

bool routed_one_with(const SessionHarness& session, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(session.route().routed(), [&](const auto& r) {
    return std::ranges::all_of(parts,
                               [&](auto part) { return r.xml.find(part) != std::string::npos; });
  });
}

// Waits for the route to have routed exactly `bodies`, each once, in order.
::testing::AssertionResult routed_once_in_order(const SessionHarness& session,
                                                const std::vector<std::string>& bodies) {
  if (!rt::test_support::eventually(
          [&] { return session.route().bodies().size() >= bodies.size(); }, kPatience) ||
      session.route().bodies() != bodies) {
    return ::testing::AssertionFailure()
           << "routed " << ::testing::PrintToString(session.route().bodies());
  }
  return ::testing::AssertionSuccess();
}

class ActorProsodyTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol", "dave"}, kPassword); }
};

TEST_F(ActorProsodyTest, LoginComesOnlineAnnouncesItselfAndRoutesThePeerInOrder) {
  base::log::ScopedLogCapture logs;
  SlixPeer bob = peer("bob");
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "alice"));
  EXPECT_THAT(connection_changes(session.events()),
              ::testing::ElementsAre("down alice@localhost", "up alice@localhost"));
  std::vector<ConnectionPhase> phases;
  for (const auto& e : session.events().of<tessarin_proto::events::ConnectionPhaseChanged>()) {
    phases.push_back(e.phase);
  }
  EXPECT_THAT(phases,
              ::testing::ElementsAre(ConnectionPhase::Connecting, ConnectionPhase::Connected));
  EXPECT_EQ(session.events().of<tessarin_proto::events::AuthNegotiated>().size(), 1u);
  // The credentials of the new login are stored once it has bound.
  ASSERT_TRUE(rt::test_support::eventually([] {
    return query_text("SELECT count(*) FROM credentials WHERE jid = 'alice@localhost'") == "1";
  }));
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'active_account'"),
            "alice@localhost");

  // The peer asks for alice's presence and she grants it: it sees her initial presence with
  // her capabilities and her avatar advertisement.
  bob.subscribe("alice@localhost");
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return routed_one_with(session, {"type=\"subscribe\""}); }, kPatience));
  session.on_actor([](XmppActor& actor) {
    ASSERT_TRUE(actor.conn.sender->send_stanza(
        xmpp::Element::parse(
            "<presence xmlns='jabber:client' to='bob@localhost' type='subscribed'/>")
            .value()));
  });
  ASSERT_TRUE(bob.wait_for([](const auto& events) {
    return has_presence_from(events, "alice@localhost", "http://jabber.org/protocol/caps") &&
           has_presence_from(events, "alice@localhost", "vcard-temp:x:update");
  }));

  // Carbons are on: what alice sends from another client reaches this session too.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return logs.contains("iq_round_trip: resolved OK id=carbons-"); }, kPatience));
  EXPECT_FALSE(logs.contains("carbons enable failed"));
  SlixPeer desk = peer("alice");
  desk.send_chat("bob@localhost", {"from the desk"});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return routed_one_with(session, {"urn:xmpp:carbons:2", "from the desk"});
      },
      kPatience));
  desk.quit();

  const auto bodies = numbered("m", 1, 20);
  bob.send_chat("alice@localhost", bodies);
  EXPECT_TRUE(routed_once_in_order(session, bodies));
  EXPECT_EQ(session.route().most_at_once(), 1u);
  // The liveness probe found the fresh stream healthy.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return session.on_actor([](XmppActor& a) { return a.connection_healthy; }); },
      kPatience));
  bob.quit();
}

TEST_F(ActorProsodyTest, AWrongPasswordFailsTheLoginAndStoresNothing) {
  SessionHarness session(reach());
  ASSERT_EQ(
      session.send(messages::LoginProfile{.jid = "carol@localhost", .password = "wrong"}).value(),
      messages::SimpleResponse::ok());
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) {
        return !events.template of<tessarin_proto::events::LoginFailed>().empty();
      },
      kPatience));
  const auto failed = session.events().of<tessarin_proto::events::LoginFailed>().front();
  EXPECT_TRUE(failed.credentials_rejected);
  EXPECT_THAT(failed.message, ::testing::StartsWith("authentication error"));
  EXPECT_THAT(connection_changes(session.events()),
              ::testing::ElementsAre("down carol@localhost", "down "));
  EXPECT_EQ(query_text("SELECT count(*) FROM credentials WHERE jid = 'carol@localhost'"), "0");
  EXPECT_NE(query_text("SELECT value FROM app_state WHERE key = 'active_account'"),
            "carol@localhost");
  // Nothing reconnects by itself after a fatal end.
  EXPECT_EQ(session.state(), State{});
  session.on_actor([](XmppActor& actor) {
    EXPECT_TRUE(actor.fatal_stop);
    EXPECT_FALSE(actor.owner_task);
    EXPECT_FALSE(actor.pending_credentials);
  });
}

TEST_F(ActorProsodyTest, AConnectWhileOnlineResumesWithoutLosingOrRepeatingAMessage) {
  base::log::ScopedLogCapture logs;
  SlixPeer bob = peer("bob");
  SessionHarness session(reach());
  // A room dave joins by himself, with his nickname there.
  exec_sql(
      "INSERT OR REPLACE INTO bookmarks (account, room_jid, nick, autojoin) VALUES "
      "('dave@localhost', 'club@conference.localhost', 'dj', 1)");
  ASSERT_TRUE(log_in(session, "dave"));
  bob.send_chat("dave@localhost", numbered("r", 1, 5));
  ASSERT_TRUE(routed_once_in_order(session, numbered("r", 1, 5)));

  // A second connect of the same account takes the stream over by resumption while the peer
  // writes on.
  bob.send_chat("dave@localhost", numbered("r", 6, 10));
  ASSERT_EQ(session.send(messages::ConnectAccount{.jid = "dave@localhost"}).value(),
            messages::SimpleResponse::ok());
  ASSERT_TRUE(wait_for_change(session, "up resumed dave@localhost"));
  // The replay ends on the server's answer and the seeded rooms, whichever comes last.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return logs.contains("resume replay: SM acknowledgement received after") &&
               logs.contains("resume replay: seeded 1 joined/autojoin candidate room(s)");
      },
      kPatience));
  EXPECT_TRUE(logs.contains("post-connect liveness probe: skipped on SM resume"));
  EXPECT_FALSE(session.on_actor([](XmppActor& a) { return a.resume_replay.has_value(); }));
  EXPECT_EQ(session.on_actor(
                [](XmppActor& a) { return a.muc.room_nick_cloned("club@conference.localhost"); }),
            "dj");
  bob.send_chat("dave@localhost", numbered("r", 16, 5));
  // What the old stream had taken in while it was handed over is injected from its stash beside
  // the new stream's stanzas: each comes once, not necessarily in the order sent.
  EXPECT_TRUE(routed_each_once(session, numbered("r", 1, 20)));

  // A suspension leaves the session for the push helper; when the server no longer knows the
  // session, the next connect binds afresh, and says why.
  const std::size_t own_presences = own_presences_routed(session, "dave@localhost");
  ASSERT_TRUE(session.send(messages::SuspendDisconnect{}));
  ASSERT_TRUE(query_text("SELECT previd FROM sm_state WHERE account = 'dave@localhost'"));
  exec_sql("UPDATE sm_state SET previd = 'no-such-session' WHERE account = 'dave@localhost'");
  ASSERT_TRUE(session.send(messages::SuspendReconnect{}));
  ASSERT_TRUE(wait_for_change(session, "up dave@localhost", 2));
  ASSERT_TRUE(rt::test_support::eventually([] {
    return query_text(
               "SELECT reason FROM diagnostic_events WHERE account = 'dave@localhost' AND event = "
               "'connected_fresh' ORDER BY id DESC LIMIT 1") == "resume_rejected";
  }));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return own_presences_routed(session, "dave@localhost") > own_presences; }, kPatience));
  bob.send_chat("dave@localhost", numbered("r", 21, 3));
  EXPECT_TRUE(routed_each_once(session, numbered("r", 1, 23)));
  bob.quit();
}

}  // namespace actor_prosody_test
}  // namespace
}  // namespace tessarin_test::session
