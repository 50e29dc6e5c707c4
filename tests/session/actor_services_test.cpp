// The session's services against Prosody with an independent peer (slixmpp): the flush before
// exit (the idle presence the peer sees only while the client is active, the stream detached
// for the push helper), the full teardown with a logout, the removal of an account on the
// device (online and offline) and on the server, and in-band registration through the actor.

#include <chrono>
#include <string>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/log_capture.hpp"
#include "proto/live_client.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/session.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_services_test {

using namespace std::chrono_literals;
using proto::query_text;
using tessarin_core::enums::Availability;
using tessarin_session::actor::XmppActor;
using State = tessarin_core::connection::ConnectionState;

// Whether io.lock can be taken now (no owner task holds it).
bool io_lock_free() {
  auto lock = tessarin_core::runtime_fs::FileLock::try_acquire_blocking(
      tessarin_core::paths::io_lock_path());
  return lock && lock->has_value();
}

std::size_t count_in(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The presences from `bare` that the peer received carrying an idle time.
std::vector<std::string> idle_presences(const SlixPeer& peer, std::string_view bare) {
  std::vector<std::string> found;
  for (const auto& e : peer.events()) {
    if (e["event"] != "presence") continue;
    const std::string from = e["from"];
    const std::string xml = e["xml"];
    if (from.starts_with(std::string(bare) + "/") &&
        xml.find("urn:xmpp:idle:1") != std::string::npos) {
      found.push_back(xml);
    }
  }
  return found;
}

class ActorServicesTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() {
    start_server({"erin", "frank", "gina", "hank", "taken"}, kPassword, {.registration = true});
  }

  std::size_t hibernations() const {
    return count_in(proto::server_log(*server_), "Session going into hibernation");
  }

  // Everything the server wrote to the peer before now has reached it: its own message to
  // itself comes back behind it.
  static void drain(SlixPeer& peer, const std::string& marker) {
    peer.send_chat("erin@localhost", {marker});
    ASSERT_TRUE(peer.wait_for([&](const auto& events) {
      return std::ranges::any_of(
          events, [&](const auto& e) { return e["event"] == "message" && e["body"] == marker; });
    }));
  }

  // The peer is subscribed to the account's presence.
  static void grant_presence(SlixPeer& peer, SessionHarness& session, std::string_view account) {
    peer.subscribe(std::string(account));
    ASSERT_TRUE(rt::test_support::eventually(
        [&] {
          return std::ranges::any_of(session.route().routed(), [](const auto& r) {
            return r.xml.find("type=\"subscribe\"") != std::string::npos;
          });
        },
        kPatience));
    session.on_actor([](XmppActor& actor) {
      ASSERT_TRUE(actor.conn.sender->send_stanza(
          xmpp::Element::parse(
              "<presence xmlns='jabber:client' to='erin@localhost' type='subscribed'/>")
              .value()));
    });
    ASSERT_TRUE(peer.wait_for([&](const auto& events) {
      return std::ranges::any_of(events, [&](const auto& e) {
        return e["event"] == "presence" &&
               std::string(e["from"]).starts_with(std::string(account) + "/");
      });
    }));
  }
};

TEST_F(ActorServicesTest, TheFlushSendsTheIdlePresenceOnlyWhileActiveAndDetaches) {
  struct FlushCase {
    bool active;
    Availability availability;
    std::string status;
    // Parts of the idle presence the peer sees; none: it sees no idle presence.
    std::vector<std::string> seen;
    std::vector<std::string> absent;
  };
  const std::vector<FlushCase> cases = {
      {true,
       Availability::Xa,
       "gone fishing",
       {"<show>xa</show>", "<status>gone fishing</status>"},
       {}},
      {true, Availability::Online, "", {"urn:xmpp:idle:1"}, {"<show>", "<status"}},
      {false, Availability::Dnd, "busy", {}, {}},
  };
  SlixPeer erin = peer("erin");
  bool granted = false;
  int round = 0;
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(round);
    exec_sql("DELETE FROM sm_state");
    SessionHarness session(reach());
    ASSERT_TRUE(log_in(session, "frank"));
    if (!granted) {
      grant_presence(erin, session, "frank@localhost");
      granted = true;
    }
    session.on_actor([&](XmppActor& actor) {
      actor.client_active = c.active;
      actor.self_availability = c.availability;
      actor.self_status = c.status;
    });
    const std::size_t idle_before = idle_presences(erin, "frank@localhost").size();
    const std::size_t hibernated_before = hibernations();

    ASSERT_TRUE(acknowledged<messages::FlushAndShutdown>(session));
    // Detached, not closed: the stored session is left for the push helper and io.lock is free.
    EXPECT_TRUE(query_text("SELECT previd FROM sm_state WHERE account = 'frank@localhost'"));
    EXPECT_TRUE(rt::test_support::eventually(io_lock_free, kPatience));
    EXPECT_EQ(session.state().phase(), tessarin_core::connection::ConnectionPhase::Connected);
    ASSERT_TRUE(rt::test_support::eventually([&] { return hibernations() > hibernated_before; },
                                             kPatience));
    drain(erin, fmt::format("marker {}", round++));

    const auto idle = idle_presences(erin, "frank@localhost");
    if (c.seen.empty()) {
      EXPECT_EQ(idle.size(), idle_before);
      continue;
    }
    ASSERT_EQ(idle.size(), idle_before + 1);
    for (const auto& part : c.seen) EXPECT_THAT(idle.back(), ::testing::HasSubstr(part));
    for (const auto& part : c.absent)
      EXPECT_THAT(idle.back(), ::testing::Not(::testing::HasSubstr(part)));
  }
  erin.quit();
}

TEST_F(ActorServicesTest, TheFlushWithoutASessionStillAcknowledges) {
  SessionHarness session(reach());
  EXPECT_TRUE(acknowledged<messages::FlushAndShutdown>(session));
}

TEST_F(ActorServicesTest, DisconnectAndShutdownLogsOutAndClearsTheStoredSession) {
  SessionHarness idle(reach());
  // Without a session it answers at once.
  EXPECT_EQ(idle.send(messages::DisconnectAndShutdown{}).value(), messages::SimpleResponse::ok());

  exec_sql("DELETE FROM sm_state");
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "gina"));
  ASSERT_TRUE(acknowledged<messages::SuspendPersistSm>(session));
  ASSERT_TRUE(query_text("SELECT previd FROM sm_state WHERE account = 'gina@localhost'"));
  EXPECT_EQ(session.send(messages::DisconnectAndShutdown{}).value(),
            messages::SimpleResponse::ok());
  EXPECT_EQ(session.state(), State{State::Disconnected{}});
  EXPECT_FALSE(query_text("SELECT previd FROM sm_state WHERE account = 'gina@localhost'"));
  EXPECT_TRUE(rt::test_support::eventually(io_lock_free, kPatience));
  EXPECT_TRUE(session.on_actor([](XmppActor& a) { return !a.owner_task && !a.conn.sender; }));
}

TEST_F(ActorServicesTest, RemovingAnAccountEndsTheSessionAndDeletesItsLoginData) {
  exec_sql("DELETE FROM sm_state");
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "hank"));
  ASSERT_TRUE(acknowledged<messages::SuspendPersistSm>(session));
  ASSERT_TRUE(query_text("SELECT previd FROM sm_state WHERE account = 'hank@localhost'"));
  ASSERT_TRUE(rt::test_support::block_on(
      session.executor(), tessarin_session::session::SessionState::open(
                              "hank@localhost", "hank@localhost/phone", session.address())));
  // An IQ still waiting for its answer.
  auto waiter = tessarin_session::actor::ops::register_iq_waiter(
      session.address(), "pending-1",
      xmpp::Element::parse("<iq xmlns='jabber:client' type='get' id='pending-1'/>").value());

  EXPECT_EQ(session.send(messages::RemoveAccount{.jid = "hank@localhost"}).value(),
            messages::SimpleResponse::ok());
  auto outcome = rt::test_support::block_on(session.executor(), waiter.receive());
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ((*outcome).error().to_string(), "iq cancelled: account removed");
  EXPECT_EQ(session.state(), State{State::Disconnected{}});
  EXPECT_EQ(tessarin_session::session::current(), nullptr);
  EXPECT_TRUE(rt::test_support::eventually(io_lock_free, kPatience));
  for (const char* sql :
       {"SELECT count(*) FROM sm_state WHERE account = 'hank@localhost'",
        "SELECT count(*) FROM credentials WHERE jid = 'hank@localhost'",
        "SELECT count(*) FROM accounts WHERE jid = 'hank@localhost'",
        "SELECT count(*) FROM xmpp_auth_profiles WHERE account = 'hank@localhost'"}) {
    EXPECT_EQ(query_text(sql), "0") << sql;
  }
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'active_account'"), "");
}

TEST_F(ActorServicesTest, RemovingAnAccountOfflineStillDeletesItsRows) {
  // A JID written with a resource: the profile goes by the bare JID, the rest by the text.
  exec_sql(
      "INSERT INTO accounts (jid) VALUES ('ivy@localhost/phone');"
      "INSERT INTO credentials (jid, password_enc) VALUES ('ivy@localhost/phone', 'x');"
      "INSERT INTO xmpp_auth_profiles (account, user_agent_id) VALUES ('ivy@localhost', 'u');"
      "INSERT INTO sm_state (account, previd, inbound_h, saved_at) VALUES ('ivy@localhost', 'p', "
      "0, 0)");
  SessionHarness session(reach());
  EXPECT_EQ(session.send(messages::RemoveAccount{.jid = "ivy@localhost/phone"}).value(),
            messages::SimpleResponse::ok());
  for (const char* sql :
       {"SELECT count(*) FROM credentials WHERE jid = 'ivy@localhost/phone'",
        "SELECT count(*) FROM accounts WHERE jid = 'ivy@localhost/phone'",
        "SELECT count(*) FROM xmpp_auth_profiles WHERE account = 'ivy@localhost'"}) {
    EXPECT_EQ(query_text(sql), "0") << sql;
  }
  // No session was connected: no stored stream session is touched.
  EXPECT_EQ(query_text("SELECT count(*) FROM sm_state WHERE account = 'ivy@localhost'"), "1");
}

TEST_F(ActorServicesTest, TheServerDeletesTheAccountOnlyWhenSignedIn) {
  SessionHarness offline(reach());
  EXPECT_EQ(
      offline.send(messages::DeleteServerAccount{}).value(),
      messages::SimpleResponse::failure("Sign in to this account to delete it from the server"));

  exec_sql("DELETE FROM sm_state");
  ASSERT_TRUE(server_->register_account("jill", kPassword));
  SessionHarness session(reach());
  ASSERT_TRUE(log_in(session, "jill"));
  // The server answers and closes the connection at once. When a write of ours meets the closed
  // connection before the answer is read, the stream ends with the answer unread and
  // unacknowledged (the server counts it undelivered too): the account is gone all the same.
  EXPECT_THAT(session.send(messages::DeleteServerAccount{}).value(),
              ::testing::AnyOf(messages::SimpleResponse::ok(),
                               messages::SimpleResponse::failure(
                                   "Server refused deletion: iq cancelled: session_teardown")));
  EXPECT_THAT(proto::server_log(*server_), ::testing::HasSubstr("remove-account"));

  // The account can no longer sign in.
  SessionHarness again(reach());
  exec_sql("DELETE FROM sm_state");
  ASSERT_EQ(
      again
          .send(messages::LoginProfile{.jid = "jill@localhost", .password = std::string(kPassword)})
          .value(),
      messages::SimpleResponse::ok());
  EXPECT_TRUE(again.wait_for_events(
      [](const auto& events) {
        return !events.template of<tessarin_proto::events::LoginFailed>().empty();
      },
      kPatience));
}

TEST_F(ActorServicesTest, RegistrationThroughTheSessionCreatesAnAccountThatSignsIn) {
  using tessarin_proto::events::RegistrationFormReceived;
  using tessarin_proto::events::RegistrationSucceeded;
  base::log::ScopedLogCapture logs;
  SessionHarness session(reach());
  auto forms = [&] { return session.events().of<RegistrationFormReceived>().size(); };

  session.post(messages::SubmitIbrForm{{{"username", "early"}}});
  session.post(messages::StartIbrFlow{.server = "localhost"});
  ASSERT_TRUE(rt::test_support::eventually([&] { return forms() == 1; }, kPatience));
  EXPECT_TRUE(logs.contains("received IBR form submission but no active IBR session"));

  // A second start replaces the first, whose task ends cancelled without an event.
  session.post(messages::StartIbrFlow{.server = "localhost"});
  ASSERT_TRUE(rt::test_support::eventually([&] { return forms() == 2; }, kPatience));
  ASSERT_TRUE(rt::test_support::eventually([&] { return logs.contains("IBR cancelled by user"); },
                                           kPatience));

  // A taken name comes back as a fresh form that says so.
  session.post(messages::SubmitIbrForm{
      {{"FORM_TYPE", "jabber:iq:register"}, {"username", "taken"}, {"password", "pw one"}}});
  ASSERT_TRUE(rt::test_support::eventually([&] { return forms() == 3; }, kPatience));
  EXPECT_EQ(session.events().of<RegistrationFormReceived>().back().form.retry_error,
            "The requested username already exists.");

  session.post(messages::SubmitIbrForm{
      {{"FORM_TYPE", "jabber:iq:register"}, {"username", "newcomer"}, {"password", "pw two"}}});
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) { return !events.template of<RegistrationSucceeded>().empty(); },
      kPatience));
  const auto succeeded = session.events().of<RegistrationSucceeded>();
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].jid, "newcomer@localhost");
  EXPECT_EQ(succeeded[0].password, "pw two");
  EXPECT_TRUE(session.events().of<tessarin_proto::events::RegistrationFailed>().empty());
  // The warning of a late answer never shows the values.
  session.post(messages::SubmitIbrForm{{{"password", "secret value"}}});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return logs.contains("failed to send IBR submission: "); }, kPatience));
  EXPECT_FALSE(logs.contains("secret value"));

  exec_sql("DELETE FROM sm_state");
  auto reply = session.send(
      messages::LoginProfile{.jid = succeeded[0].jid, .password = succeeded[0].password});
  ASSERT_TRUE(reply && reply->success);
  EXPECT_TRUE(wait_for_change(session, "up newcomer@localhost"));
}

TEST_F(ActorServicesTest, CancellingWhileTheFormIsShownPublishesNothing) {
  base::log::ScopedLogCapture logs;
  SessionHarness session(reach());
  session.post(messages::StartIbrFlow{.server = "localhost"});
  ASSERT_TRUE(session.wait_for_events(
      [](const auto& events) {
        return !events.template of<tessarin_proto::events::RegistrationFormReceived>().empty();
      },
      kPatience));
  session.post(messages::CancelIbrFlow{});
  ASSERT_TRUE(rt::test_support::eventually([&] { return logs.contains("IBR cancelled by user"); },
                                           kPatience));
  for (const std::string& name : session.events().names()) {
    EXPECT_THAT(name, ::testing::AnyOf("RegistrationFormReceived",
                                       ::testing::Not(::testing::StartsWith("Registration"))));
  }
}

}  // namespace actor_services_test
}  // namespace
}  // namespace tessarin_test::session
