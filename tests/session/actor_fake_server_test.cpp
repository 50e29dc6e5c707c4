// The session actor against scripted servers, for what Prosody cannot be made to do on
// demand: bind a JID without resource, go silent after binding, or never finish the stream.
// The session's own time limits (a probe of four pings, the 20 s connect window of the
// watchdog) run on the runtime's paused clock, which the test moves only while the server is
// silent: whatever waits for the server's words is never cut short by it.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/log_capture.hpp"
#include "fixtures/xmpp_server/fake_server.hpp"
#include "proto/data_dirs.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/sm/resource.hpp"

namespace tessarin_test::session {
namespace {
namespace actor_fake_server_test {

using namespace std::chrono_literals;
using tessarin_proto::managed_client::ServerOverride;
using tessarin_session::actor::ServerOverrides;
using tessarin_session::actor::XmppActor;
using State = tessarin_core::connection::ConnectionState;

constexpr std::string_view kAccount = "juliet@fake.test";
constexpr std::string_view kFakePassword = "pencil";

FakeServer start_server() {
  auto server = FakeServer::start("fake.test", FakeServer::Tls::Direct);
  if (!server) throw std::runtime_error(server.error().to_string());
  return std::move(*server);
}

ServerOverrides reach(const FakeServer& server) {
  return {.direct_tls = ServerOverride{.endpoint = xmpp::dns::Endpoint{"127.0.0.1", server.port()},
                                       .tls = {.extra_ca_file = server.ca_file()}}};
}

std::string bound_jid() {
  return std::string(kAccount) + "/" + tessarin_proto::sm::session_resource();
}

// The account stored as a previous sign-in leaves it: credentials and the account in use.
void store_account() {
  rt::Arbiter loop("session-test-db");
  auto stored = rt::test_support::block_on(loop.executor(), []() -> rt::Task<base::Result<void>> {
    auto pool = co_await tessarin_data::db::open();
    if (!pool) co_return std::move(pool.error());
    auto saved = co_await tessarin_data::db::account::save_credentials(*pool, std::string(kAccount),
                                                                       std::string(kFakePassword));
    if (!saved) co_return saved;
    co_return co_await tessarin_data::db::app_state::set_active_account(*pool,
                                                                        std::string(kAccount));
  }());
  ASSERT_TRUE(stored) << stored.error().to_string();
}

// Moves the paused clock on by `step` at each look until `condition` holds; false after
// kPatience of real time.
template <class F>
bool advance_until(rt::test_support::PausedClock& clock, F condition, rt::Duration step = 250ms) {
  return rt::test_support::eventually(
      [&] {
        if (condition()) return true;
        clock.advance(step);
        return false;
      },
      kPatience);
}

class ActorFakeServerTest : public ::testing::Test {
 protected:
  // Until the connection owner has taken io.lock for the `times`th time. A new owner polls for
  // it while the old one lets go: small steps keep the new owner's deadline far in real time.
  bool owner_takes_io_lock(rt::test_support::PausedClock& clock, std::size_t times) {
    return advance_until(
        clock,
        [&] {
          return static_cast<std::size_t>(
                     std::ranges::count_if(logs_.lines(), [](const std::string& line) {
                       return line.find("xmpp owner task: io.lock acquired") != std::string::npos;
                     })) == times;
        },
        20ms);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : logs_.lines()) {
      if (line.find("tessarin_session") != std::string::npos ||
          line.find("xmpp") != std::string::npos) {
        std::cerr << line;
      }
    }
  }

  ConnectableScope connectable_;
  base::log::ScopedLogCapture logs_;
};

TEST_F(ActorFakeServerTest, ABoundJidWithoutResourceIsPoisonedAtOnce) {
  FakeServer server = start_server();
  SessionHarness session(reach(server));
  // No account of an earlier sign-in to fall back on.
  ASSERT_TRUE(session.send(messages::ForgetSavedProfile{}).value().success);
  ASSERT_TRUE(session
                  .send(messages::LoginProfile{.jid = std::string(kAccount),
                                               .password = std::string(kFakePassword)})
                  .value()
                  .success);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.login(kAccount, "sm-1", ""));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return logs_.contains("bound JID has no resource; failing in-flight"); }, kPatience));
  EXPECT_TRUE(logs_.contains("XMPP online: server bound juliet@fake.test with no resource"));
  EXPECT_TRUE(std::holds_alternative<State::Connecting>(session.state().value));
  // It never came online, so the login stored nothing and there is nothing to reconnect with.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return logs_.contains("suspend resume: no saved profile to reconnect"); }, kPatience));
  EXPECT_TRUE(session.events().of<tessarin_proto::events::ConnectionChanged>().size() == 1);
  EXPECT_EQ(proto::query_text("SELECT count(*) FROM credentials WHERE jid = 'juliet@fake.test'"),
            "0");
}

TEST_F(ActorFakeServerTest, ASilentStreamIsPoisonedByTheProbeAndReconnectedWithStoredCredentials) {
  rt::test_support::PausedClock clock;
  FakeServer server = start_server();
  SessionHarness session(reach(server));
  ASSERT_TRUE(session
                  .send(messages::LoginProfile{.jid = std::string(kAccount),
                                               .password = std::string(kFakePassword)})
                  .value()
                  .success);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.login(bound_jid(), "sm-1", ""));
  ASSERT_TRUE(wait_for_change(session, "up juliet@fake.test"));
  // Bound, then silent: the probe pings four times without an answer.
  ASSERT_TRUE(advance_until(clock, [&] {
    return logs_.contains(
        "connection poisoned (epoch 1): liveness probe found a dead fresh bind stream; "
        "failing in-flight and reconnecting (SM resume if possible) after 0ns");
  }));
  EXPECT_TRUE(logs_.contains(
      "post-connect liveness probe: no server ping reply (HALF-OPEN fresh bind); poisoning"));
  EXPECT_EQ(std::ranges::count_if(logs_.lines(),
                                  [](const std::string& line) {
                                    return line.find("liveness ping outcome=timeout") !=
                                           std::string::npos;
                                  }),
            4);
  // The reconnect signs in with what the first login stored.
  EXPECT_EQ(proto::query_text("SELECT count(*) FROM credentials WHERE jid = 'juliet@fake.test'"),
            "1");
  ASSERT_TRUE(owner_takes_io_lock(clock, 2));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.login(bound_jid(), "sm-2", ""));
  ASSERT_TRUE(wait_for_change(session, "up juliet@fake.test", 2));
  EXPECT_EQ(session.on_actor([](XmppActor& a) { return a.reconnect_attempts; }), 0u);
}

TEST_F(ActorFakeServerTest, AStreamThatNeverFinishesIsReplacedByTheWatchdog) {
  store_account();
  rt::test_support::PausedClock clock;
  FakeServer server = start_server();
  SessionHarness session(reach(server));
  ASSERT_TRUE(session.send(messages::ConnectAccount{.jid = std::string(kAccount)}).value().success);
  // The server takes the connection, reads the client's stream header and says nothing.
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.read_until("xml:lang='en'>"));
  ASSERT_TRUE(advance_until(clock, [&] {
    return logs_.contains("connect watchdog: still connecting after") &&
           logs_.contains("with no Online; forcing a fresh reconnect");
  }));
  ASSERT_TRUE(owner_takes_io_lock(clock, 2));
  // A fresh connection, which binds anew.
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.login(bound_jid(), "sm-3", ""));
  ASSERT_TRUE(wait_for_change(session, "up juliet@fake.test"));
  EXPECT_TRUE(
      logs_.contains("force-fresh reconnect: cleared SM session under io.lock; full enable+bind"));
}

}  // namespace actor_fake_server_test
}  // namespace
}  // namespace tessarin_test::session
