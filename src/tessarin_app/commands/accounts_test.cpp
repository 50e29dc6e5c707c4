/*
 * Drives the account commands through a real command actor whose session is scripted: the script
 * answers requests, records their order and can publish events after them. The AccountCommands
 * tests check replies, request order and what is left in the database. The AccountSwitch tests run
 * the switch as a background task on a paused clock, so that its 5 s and 30 s deadlines pass only
 * when a test advances the time.
 */
#include "tessarin_app/commands/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/commands/account_flows.hpp"
#include "tessarin_app/commands/test_support.hpp"

namespace {
namespace accounts_test {

using namespace std::chrono_literals;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_core::controller::SimpleResponse;
using ::testing::ElementsAre;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace db = tessarin_session::actor::test_support;

// Replaces an existing row for the account, so a test may seed the same name again. The values
// besides the account are arbitrary; the tests only count rows.
void seed_sm_state(const std::string& account) {
  db::exec("INSERT OR REPLACE INTO sm_state (account, previd, inbound_h, saved_at) VALUES ('" +
           account + "', 'prev', 3, 1)");
}
std::int64_t sm_rows(const std::string& account) {
  return db::query_int("SELECT count(*) FROM sm_state WHERE account = '" + account + "'");
}
// Counts only the resets without chats, so a reset that brings a real list is not taken for the
// announcement of a sign-out.
std::size_t empty_resets(const CommandHarness& harness) {
  std::size_t count = 0;
  for (const auto& reset : harness.events().of<events::ChatListReset>()) {
    if (reset.chats.empty()) ++count;
  }
  return count;
}
// Waits until the recorder has `count` empty chat-list resets.
bool wait_for_resets(const CommandHarness& harness, std::size_t count) {
  return rt::test_support::eventually([&] { return empty_resets(harness) >= count; });
}

// A function and not a value, because publish_after takes something it can call to make the event.
events::AppEvent went_down() {
  return events::ConnectionChanged{.connected = false};
}

// Without a session the commands with a reply fail with the same message, and the logout alone
// succeeds.
TEST(AccountCommands, WithoutASessionAnswerUnavailableAndLogoutSignsOutLocally) {
  CommandHarness harness;
  const auto unavailable = SimpleResponse::failure("XMPP actor unavailable");
  EXPECT_EQ(harness.send(messages::ConnectXmppProfileRequested{.jid = "a@x", .password = "p"}),
            unavailable);
  EXPECT_EQ(harness.send(messages::ConnectAccountRequested{.jid = "a@x"}), unavailable);
  EXPECT_EQ(harness.send(messages::RemoveAccountRequested{.jid = "a@x"}), unavailable);
  EXPECT_EQ(harness.send(messages::DeleteAccountFromServerRequested{.jid = "a@x"}), unavailable);
  EXPECT_EQ(harness.send(messages::SwitchAccountRequested{.jid = "a@x"}), unavailable);
  // The account list has its own payload type, so its failure is checked field by field.
  auto accounts = harness.send(messages::RequestAccounts{});
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->accounts.empty());
  EXPECT_EQ(accounts->message, "XMPP actor unavailable");
  EXPECT_FALSE(accounts->success);

  seed_sm_state("gone@x");
  harness.on_actor([](CommandActor& a) {
    a.account_from_session = true;
    a.account = "gone@x";
  });
  // The local half of the logout must be complete: the stream-management row is gone, the explicit
  // logout is stored, and the empty list has been announced.
  EXPECT_EQ(harness.send(messages::LogoutRequested{}), SimpleResponse::ok());
  EXPECT_EQ(sm_rows("gone@x"), 0);
  EXPECT_EQ(db::query_int("SELECT count(*) FROM app_state WHERE key = 'explicit_logout' AND "
                          "value = '1'"),
            1);
  // The reset reaches the recorder through the event bus, possibly after the reply, so the test
  // waits for it.
  EXPECT_TRUE(wait_for_resets(harness, 1));
}

TEST(AccountCommands, ALogoutWhoseDisconnectFailsLeavesTheStateAlone) {
  CommandHarness harness;
  harness.with_session();
  seed_sm_state("kept@x");
  harness.on_actor([](CommandActor& a) {
    a.account_from_session = true;
    a.account = "kept@x";
  });
  // The session does answer, but with a refusal. That must stop the logout just as a mailbox error
  // would.
  harness.script().answer("DisconnectAndShutdown", SimpleResponse::failure("busy"));
  EXPECT_EQ(harness.send(messages::LogoutRequested{}), SimpleResponse::failure("busy"));
  EXPECT_EQ(sm_rows("kept@x"), 1);
  // The missing ForgetSavedProfile shows that the logout ended at the teardown.
  EXPECT_THAT(harness.script().received(), ElementsAre("DisconnectAndShutdown"));
  EXPECT_EQ(empty_resets(harness), 0u);
}

// Checks in one run that answers come back unchanged and that the requests reach the session in
// the right order.
TEST(AccountCommands, PassTheSessionsAnswersOn) {
  CommandHarness harness;
  harness.with_session();
  harness.script().accounts.message = "listed";
  auto accounts = harness.send(messages::RequestAccounts{});
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->message, "listed");

  // The refused deletion must not be followed by a local removal. In the list of requests below,
  // the first DeleteServerAccount is therefore followed directly by the second, and only that one
  // by RemoveAccount.
  harness.script().answer("DeleteServerAccount", SimpleResponse::failure("not signed in"));
  EXPECT_EQ(harness.send(messages::DeleteAccountFromServerRequested{.jid = "a@x"}),
            SimpleResponse::failure("not signed in"));
  harness.script().answer("DeleteServerAccount", SimpleResponse::ok());
  EXPECT_EQ(harness.send(messages::DeleteAccountFromServerRequested{.jid = "a@x"}),
            SimpleResponse::ok());
  EXPECT_EQ(harness.send(messages::ConnectXmppProfileRequested{.jid = "b@x", .password = "p"}),
            SimpleResponse::ok());
  // These two have no reply to wait for. The account list asked for after them does, and once it
  // is answered the two earlier messages have been handled as well.
  harness.post(messages::RequestRegistrationForm{.server = "x"});
  harness.post(messages::CancelRegistration{});
  (void)harness.send(messages::RequestAccounts{});
  EXPECT_THAT(harness.script().received(),
              ElementsAre("ListAccounts", "DeleteServerAccount", "DeleteServerAccount",
                          "RemoveAccount a@x", "DisconnectAndShutdown", "LoginProfile b@x",
                          "StartIbrFlow x", "CancelIbrFlow", "ListAccounts"));
  // The sign-in announced the empty chat list before the new session's.
  EXPECT_TRUE(wait_for_resets(harness, 1));
}

// The switch waits on the runtime's clock: each test pauses it.
class AccountSwitch : public ::testing::Test {
 protected:
  // The harness is built here and not as a plain member, so that the clock is already paused when
  // its actor and session start.
  void SetUp() override {
    harness_.emplace();
    harness_->with_session();
  }
  void TearDown() override { harness_.reset(); }

  // Runs the request as a task on the worker. A blocking send would hold the test's thread, which
  // has to stay free to advance the clock.
  rt::JoinHandle<base::Result<SimpleResponse>> start_switch(std::string to) {
    auto switching = harness_->address().send(messages::SwitchAccountRequested{.jid = to});
    return rt::spawn(harness_->worker(), std::move(switching));
  }
  // Two things can fail: the task itself and the request to the actor. Either one throws, since a
  // function that returns a value cannot use the ASSERT macros.
  SimpleResponse finished(rt::JoinHandle<base::Result<SimpleResponse>>& running) {
    auto joined = rt::test_support::block_on(harness_->worker(), running.join());
    if (!joined || !*joined) throw std::runtime_error("the switch did not answer");
    return **joined;
  }

  // Declared before harness_, so it is constructed first and destroyed last; the harness never
  // runs on an unpaused clock.
  rt::test_support::PausedClock clock_;
  std::optional<CommandHarness> harness_;
};

// The session reports "BOB@x/phone" for the target "bob@x": the resource and the letter case must
// not matter. The switch ends without the clock being advanced, so both events were seen by their
// waiters.
TEST_F(AccountSwitch, SignsOutWaitsForTheTeardownAndComesOnlineForTheTarget) {
  base::log::ScopedLogCapture logs;
  harness_->script().publish_after("DisconnectAndShutdown", went_down);
  harness_->script().publish_after("ConnectAccount", [] {
    return events::AppEvent(events::ConnectionChanged{.connected = true, .jid = "BOB@x/phone"});
  });
  auto running = start_switch("bob@x");
  EXPECT_EQ(finished(running), SimpleResponse::ok());
  // No account was set on the actor, and the log shows the empty name as "(none)".
  EXPECT_TRUE(logs.contains("switch account: (none) -> bob@x"));
  EXPECT_FALSE(logs.contains("teardown was not published"));
  EXPECT_THAT(harness_->script().received(),
              ElementsAre("DisconnectAndShutdown", "ConnectAccount bob@x"));
  // Waits for at least one reset, then demands exactly one: the login half must not announce
  // another empty list.
  ASSERT_TRUE(wait_for_resets(*harness_, 1));
  EXPECT_EQ(empty_resets(*harness_), 1u);
}

// No event is scripted for the teardown, so the logout has to run into its 5 s limit and the
// switch must still go on to the login.
TEST_F(AccountSwitch, ASessionThatNeverPublishesTheTeardownDelaysItByFiveSeconds) {
  base::log::ScopedLogCapture logs;
  seed_sm_state("alice@x");
  harness_->on_actor([](CommandActor& a) {
    a.account_from_session = true;
    a.account = "alice@x";
  });
  harness_->script().publish_after("ConnectAccount", [] {
    return events::AppEvent(events::ConnectionChanged{.connected = true, .jid = "bob@x"});
  });
  const rt::Instant start = clock_.now();
  auto running = start_switch("bob@x");
  // The deadline must be armed before the clock moves. If the time were advanced earlier, the flow
  // would count its 5 s from the later time and never finish.
  ASSERT_TRUE(clock_.wait_for_deadline(start + 5s));
  // Until the limit has passed, the target must not be connected.
  EXPECT_THAT(harness_->script().received(), ElementsAre("DisconnectAndShutdown"));
  clock_.advance(5s);
  EXPECT_EQ(finished(running), SimpleResponse::ok());
  EXPECT_TRUE(logs.contains("logout flow: teardown was not published within the deadline"));
  EXPECT_TRUE(logs.contains("switch account: alice@x -> bob@x"));
  // The missing event does not skip the cleanup: the old account's stream-management row is still
  // deleted.
  EXPECT_EQ(sm_rows("alice@x"), 0);
}

// An online event for carol@x must not end the wait for bob@x.
TEST_F(AccountSwitch, FailsWhenTheTargetDoesNotComeOnlineInThirtySeconds) {
  base::log::ScopedLogCapture logs;
  harness_->script().publish_after("DisconnectAndShutdown", went_down);
  // Online, but for another account.
  harness_->script().publish_after("ConnectAccount", [] {
    return events::AppEvent(events::ConnectionChanged{.connected = true, .jid = "carol@x"});
  });
  const rt::Instant start = clock_.now();
  auto running = start_switch("bob@x");
  // The database pool arms a 30 s acquire limit of its own whenever a job waits for a
  // connection, as the sign-out's may: look for the online deadline only once the sign-in began.
  ASSERT_TRUE(harness_->script().wait_for("ConnectAccount bob@x"));
  // The teardown event comes at once and the clock stands still, so the login also starts at start
  // and its limit is exactly start + 30s.
  ASSERT_TRUE(clock_.wait_for_deadline(start + 30s));
  clock_.advance(30s);
  EXPECT_EQ(finished(running), SimpleResponse::failure("bob@x did not come online within 30s"));
  EXPECT_TRUE(logs.contains("switch account: could not sign in: bob@x did not come online"));
}

// LoginFailed ends the wait at once, without the clock moving, and its message becomes the answer
// of the switch.
TEST_F(AccountSwitch, ALoginFailureEndsTheSwitchWithItsMessage) {
  harness_->script().publish_after("DisconnectAndShutdown", went_down);
  harness_->script().publish_after("ConnectAccount", [] {
    return events::AppEvent(
        events::LoginFailed{.credentials_rejected = true, .message = "not-authorized"});
  });
  auto running = start_switch("bob@x");
  EXPECT_EQ(finished(running), SimpleResponse::failure("not-authorized"));
}

// No event follows the refused request. The switch must answer from the refusal alone and not wait
// out the 30 s.
TEST_F(AccountSwitch, ARefusedConnectIsTheAnswer) {
  harness_->script().publish_after("DisconnectAndShutdown", went_down);
  harness_->script().answer("ConnectAccount", SimpleResponse::failure("no stored credentials"));
  auto running = start_switch("bob@x");
  EXPECT_EQ(finished(running), SimpleResponse::failure("no stored credentials"));
}

}  // namespace accounts_test
}  // namespace
