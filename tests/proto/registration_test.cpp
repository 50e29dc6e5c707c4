// In-band registration on a stream of its own against Prosody: the data form, a taken username
// answered with a fresh form that keeps what was typed, the created account signing in, a
// closed channel cancelling, and a server without registration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data_dirs.hpp"
#include "live_client.hpp"
#include "rt/test_support.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/registration_task.hpp"

namespace tessarin_proto::registration {
namespace {

using namespace std::chrono_literals;
using tessarin_test::proto::LiveClient;
using tessarin_test::proto::reach;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the registration task on an event loop while the test thread acts as the user. A test
// starts a server, calls begin, receives forms as events through form_after, sends values over
// sender_ and collects the end result with outcome. The server is a local of the test and the task
// a member of the fixture, so the task should be joined before the test returns.
class RegistrationTest : public ::testing::Test {
 protected:
  // Throws on failure because ASSERT cannot be used in a function with a return value; googletest
  // reports the exception as a failed test.
  static tessarin_test::Prosody start(bool registration) {
    auto server = tessarin_test::Prosody::start({.registration = registration});
    if (!server) throw std::runtime_error(server.error().to_string());
    return std::move(*server);
  }

  // Starts the task against the server's STARTTLS port.
  void begin(const tessarin_test::Prosody& server) {
    // The receiver moves into the task and the fixture keeps the sole sender, so dropping sender_
    // closes the channel.
    auto [sender, receiver] = rt::mpsc::unbounded_channel<IbrSubmission>();
    sender_.emplace(std::move(sender));
    task_.emplace(
        rt::spawn(system_.executor(),
                  run_ibr_session(std::string(server.domain()), bus_, std::move(receiver),
                                  reach(server, managed_client::ConnectionMethod::StartTls))));
  }

  // Registers for the next form before `action` causes it.
  template <class Action>
  std::optional<IbrFormData> form_after(Action action) {
    auto waiter = events::await_event(
        bus_,
        [](const events::AppEvent& event) {
          return std::holds_alternative<events::RegistrationFormReceived>(event.payload);
        },
        30s);
    // The action runs on the test thread, and the wait for its form starts after it returns. After
    // 30 seconds without a form the result is nullopt.
    action();
    auto event = rt::test_support::block_on(system_.executor(), std::move(waiter));
    if (!event) return std::nullopt;
    return std::get<events::RegistrationFormReceived>((*event)->payload).form;
  }

  IbrTaskResult outcome() {
    auto joined = rt::test_support::block_on(system_.executor(), task_->join());
    // An empty join result means that the task did not finish with a value, which is different
    // from a registration that failed.
    if (!joined) throw std::runtime_error("the registration task did not end normally");
    return std::move(*joined);
  }

  rt::Arbiter system_{"xmpp-system"};
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(system_.executor());
  std::optional<rt::mpsc::UnboundedSender<IbrSubmission>> sender_;
  std::optional<rt::JoinHandle<IbrTaskResult>> task_;
};

TEST_F(RegistrationTest, ATakenNameGivesAFreshFormAndTheNextNameCreatesTheAccount) {
  const auto server = start(true);
  // The account is made directly on the server, so the task's first submission is bound to meet a
  // conflict.
  ASSERT_TRUE(server.register_account("taken", "whatever"));

  // Starting the session is itself the action here, so the first form cannot be published before
  // the waiter exists.
  auto first = form_after([&] { begin(server); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->form_mode, IbrFormMode::DataForm);
  EXPECT_EQ(first->server, "localhost");
  EXPECT_EQ(first->retry_error, std::nullopt);
  EXPECT_EQ(first->instructions, "Choose a username and password for use with this service.");
  // AllOf inside Contains asks for one field that has all the properties, not for several fields
  // that share them out.
  EXPECT_THAT(first->fields,
              Contains(AllOf(Field(&IbrFormField::var, "username"),
                             Field(&IbrFormField::field_type, IbrFieldType::TextSingle),
                             Field(&IbrFormField::required, true))));
  EXPECT_THAT(first->fields,
              Contains(AllOf(Field(&IbrFormField::var, "password"),
                             Field(&IbrFormField::field_type, IbrFieldType::TextPrivate))));
  EXPECT_THAT(first->fields, Contains(AllOf(Field(&IbrFormField::var, "FORM_TYPE"),
                                            Field(&IbrFormField::value, "jabber:iq:register"))));

  // The user interface returns every field, the hidden one included.
  auto second = form_after([&] {
    ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{
        {"FORM_TYPE", "jabber:iq:register"}, {"username", "taken"}, {"password", "first try"}}}));
  });
  ASSERT_TRUE(second);
  // A refused name does not end the task: the server's text arrives in retry_error of a second
  // form, and the next two checks find the typed values in it, the password included.
  EXPECT_EQ(second->retry_error, "The requested username already exists.");
  EXPECT_THAT(second->fields, Contains(AllOf(Field(&IbrFormField::var, "username"),
                                             Field(&IbrFormField::value, "taken"))));
  EXPECT_THAT(second->fields, Contains(AllOf(Field(&IbrFormField::var, "password"),
                                             Field(&IbrFormField::value, "first try"))));

  // No form follows a successful submission, so this one is sent without form_after and the task
  // is joined instead.
  ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{
      {"FORM_TYPE", "jabber:iq:register"}, {"username", "newcomer"}, {"password", "second try"}}}));
  EXPECT_EQ(outcome(),
            (IbrTaskResult{IbrTaskResult::Succeeded{"newcomer@localhost", "second try"}}));

  // The rounds asked and answered in order, each with its own ids.
  const std::string log = tessarin_test::proto::server_log(server);
  // Each search starts at the previous hit, so an id that appears just before that point is not
  // found and the order is proved. The quotes belong to the pattern, so 'ibr-get-1' would not
  // match an id such as 'ibr-get-10'.
  std::size_t at = 0;
  for (std::string_view id : {"'ibr-get-1'", "'ibr-set-1'", "'ibr-get-2'", "'ibr-set-2'"}) {
    at = log.find(id, at);
    ASSERT_NE(at, std::string::npos) << id;
  }

  // The account exists with that password.
  rt::Arbiter loop("proto-test");
  auto auth = rt::test_support::block_on(
      loop.executor(), managed_client::load_auth_config("newcomer@localhost", "second try"));
  ASSERT_TRUE(auth) << auth.error().to_string();
  // Signing in afresh proves the password that was stored, which the result of the task alone
  // would not.
  LiveClient client(server, "newcomer@localhost/phone", std::move(*auth));
  // The resource is cut off before comparing, so the check covers the account alone.
  EXPECT_EQ(client.expect<xmpp::stream::Online>().bound_jid.to_bare().str(), "newcomer@localhost");
  client.run(client->close());
}

TEST_F(RegistrationTest, ClosingTheChannelWhileAFormIsShownCancels) {
  const auto server = start(true);
  ASSERT_TRUE(form_after([&] { begin(server); }));
  // Destroying the sole sender closes the channel. The task is waiting for a submission at this
  // point and takes the closing as Cancelled, not as a failure.
  sender_.reset();
  EXPECT_EQ(outcome(), IbrTaskResult{IbrTaskResult::Cancelled{}});
}

TEST_F(RegistrationTest, AServerWithoutRegistrationIsNotSupportedAndGetsNoQuery) {
  const auto server = start(false);
  begin(server);
  // The task ends by itself without a form, so nothing waits for an event here.
  EXPECT_EQ(outcome(), IbrTaskResult{IbrTaskResult::NotSupported{}});
  // The pattern stops before the number, so it would find the form request of any round.
  EXPECT_EQ(tessarin_test::proto::server_log(server).find("ibr-get"), std::string::npos);
}

}  // namespace
}  // namespace tessarin_proto::registration
