// In-band registration against a scripted server, for the answers Prosody does not give: a
// form without enterable fields, a legacy form, stanzas of no interest before the answer,
// refused and odd answers, and a stream that ends while an answer is awaited.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/xmpp_server/fake_server.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/registration_task.hpp"

namespace tessarin_proto::registration {
namespace {

using namespace std::chrono_literals;
using tessarin_test::FakeServer;
using ::testing::HasSubstr;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The test thread plays the server while the registration task runs on the fixture's event loop. A
// test calls begin to start a session, answers the form request through show or by hand, submits
// values through sender_, and ends with outcome or failure, which wait for the task. Reading each
// request before answering it keeps the two sides in step.
constexpr std::string_view kRegisterFeature =
    "<register xmlns='http://jabber.org/features/iq-register'/>";

std::string answer(std::string_view id, std::string_view query) {
  return fmt::format("<iq type='result' id='{}'>{}</iq>", id, query);
}

// There is no jabber:x:data form inside, just plain child elements, which is what makes the task
// report the legacy mode with three fields.
constexpr std::string_view kLegacyQuery =
    "<query xmlns='jabber:iq:register'><instructions>Pick a name</instructions>"
    "<username/><password/><email/></query>";

class ScriptedRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeServer::start("localhost", FakeServer::Tls::StartTls);
    ASSERT_TRUE(started) << started.error().to_string();
    server_.emplace(std::move(*started));
  }

  // Starts the task, takes its connection with `features` and reads its first form request.
  void begin(std::string_view features = kRegisterFeature) {
    // Each call replaces the channel and the task, so one test can run several sessions in turn
    // against the same server, provided the earlier task has ended.
    auto [sender, receiver] = rt::mpsc::unbounded_channel<IbrSubmission>();
    sender_.emplace(std::move(sender));
    // The name "localhost" stays the XMPP domain while the endpoint sends the connection to the
    // scripted server's port. The extra CA file lets the server's certificate be verified.
    task_.emplace(
        rt::spawn(system_.executor(),
                  run_ibr_session("localhost", bus_, std::move(receiver),
                                  {.endpoint = xmpp::dns::Endpoint{"127.0.0.1", server_->port()},
                                   .tls = {.extra_ca_file = server_->ca_file()}})));
    // This blocks the test thread until the client has connected, which works because the task
    // runs on the loop's own thread.
    auto accepted = server_->accept_starttls(features);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
  }

  // On a failed read the text is empty, so the caller's own check on the content fails too.
  std::string read_iq() {
    auto iq = server_->read_until("</iq>");
    EXPECT_TRUE(iq) << iq.error().to_string();
    return iq.value_or("");
  }

  // Answers the form request with `query` and returns the form the task published.
  std::optional<IbrFormData> show(std::string_view query) {
    // The waiter is made before the answer is sent; the form event could otherwise be published
    // before anyone waits for it.
    auto waiter = events::await_event(
        bus_,
        [](const events::AppEvent& event) {
          return std::holds_alternative<events::RegistrationFormReceived>(event.payload);
        },
        20s);
    // The id is fixed, so this helper fits the first form of a session and not a later round.
    EXPECT_THAT(read_iq(), HasSubstr(R"(id="ibr-get-1")"));
    EXPECT_TRUE(server_->send(answer("ibr-get-1", query)));
    auto event = rt::test_support::block_on(system_.executor(), std::move(waiter));
    // No form within the 20 seconds becomes nullopt, which callers turn into a failure with
    // ASSERT_TRUE.
    if (!event) return std::nullopt;
    return std::get<events::RegistrationFormReceived>((*event)->payload).form;
  }

  // Blocks until the task ends and moves its result out, so it is meant to be called once for each
  // begin.
  IbrTaskResult outcome() {
    auto joined = rt::test_support::block_on(system_.executor(), task_->join());
    if (!joined) throw std::runtime_error("the registration task did not end normally");
    return std::move(*joined);
  }

  std::string failure() {
    IbrTaskResult result = outcome();
    auto* failed = std::get_if<IbrTaskResult::Failed>(&result.value);
    // Another kind of result yields a fixed text, so a comparison with the expected message fails
    // readably. The message is copied out because `result` ends with this function.
    return failed ? failed->message : "(no failure)";
  }

  // The loop is declared first because bus_ starts on its executor, and members are destroyed in
  // reverse order, so the task handle and sender go before the server, the bus and the loop.
  rt::Arbiter system_{"xmpp-system"};
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(system_.executor());
  std::optional<FakeServer> server_;
  std::optional<rt::mpsc::UnboundedSender<IbrSubmission>> sender_;
  std::optional<rt::JoinHandle<IbrTaskResult>> task_;
};

TEST_F(ScriptedRegistrationTest, AFormWithoutEnterableFieldsNeedsABrowser) {
  struct Case {
    std::string instructions;
    std::string message;
  };
  // With instructions in the form, their text becomes the failure message; without them a general
  // sentence takes its place.
  for (const Case& c : {Case{"<instructions>Visit https://example.org/register</instructions>",
                             "Visit https://example.org/register"},
                        Case{"", "This server requires a web browser to register."}}) {
    begin();
    EXPECT_THAT(read_iq(), HasSubstr(R"(id="ibr-get-1")"));
    // The form holds one hidden and one fixed field, and a user can type into neither.
    ASSERT_TRUE(server_->send(answer(
        "ibr-get-1",
        "<query xmlns='jabber:iq:register'><x xmlns='jabber:x:data' type='form'>" + c.instructions +
            "<field var='FORM_TYPE' type='hidden'><value>jabber:iq:register</value></field>"
            "<field var='note' type='fixed'><value>Closed</value></field></x></query>")));
    EXPECT_EQ(failure(), c.message);
  }
}

TEST_F(ScriptedRegistrationTest, StanzasOfNoInterestAreSkippedAndTheLegacyShapeIsKept) {
  begin();
  auto form = show(kLegacyQuery);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->form_mode, IbrFormMode::Legacy);
  EXPECT_EQ(form->instructions, "Pick a name");
  ASSERT_EQ(form->fields.size(), 3u);

  // The password is passed first, yet the request must carry the username first: the order of the
  // form counts, not that of the submission.
  ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{{"password", "pw"}, {"username", "neo"}}}));
  const std::string submission = read_iq();
  EXPECT_THAT(submission, HasSubstr(R"(id="ibr-set-1")"));
  EXPECT_LT(submission.find("<username>neo</username>"), submission.find("<password>pw</password>"))
      << submission;
  // Three stanzas come before the real answer. The second is itself a result, but under a foreign
  // id, so it shows that the task matches the id and not just the type.
  ASSERT_TRUE(
      server_->send("<message from='localhost'><body>hello</body></message>"
                    "<iq type='result' id='something-else'/>"
                    "<presence from='localhost'/>"
                    "<iq type='result' id='ibr-set-1'/>"));
  // The address is joined from the submitted username and the server's domain.
  EXPECT_EQ(outcome(), (IbrTaskResult{IbrTaskResult::Succeeded{"neo@localhost", "pw"}}));
}

TEST_F(ScriptedRegistrationTest, ASubmissionWithoutNameOrPasswordReportsThePlaceholders) {
  begin();
  ASSERT_TRUE(show(kLegacyQuery));
  ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{{"email", "a@b.example"}}}));
  EXPECT_THAT(read_iq(), HasSubstr("<email>a@b.example</email>"));
  ASSERT_TRUE(server_->send("<iq type='result' id='ibr-set-1'/>"));
  // With neither value submitted, "user" takes the place of the name and the password is empty;
  // the exchange itself still succeeds.
  EXPECT_EQ(outcome(), (IbrTaskResult{IbrTaskResult::Succeeded{"user@localhost", ""}}));
}

TEST_F(ScriptedRegistrationTest, FailuresOfTheExchangeEndTheTaskWithTheirText) {
  // The form request refused.
  begin();
  EXPECT_THAT(read_iq(), HasSubstr(R"(id="ibr-get-1")"));
  // The stanza error not-allowed appears in the message under its condition name, NotAllowed.
  ASSERT_TRUE(
      server_->send("<iq type='error' id='ibr-get-1'><error type='cancel'><not-allowed "
                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
  EXPECT_EQ(failure(), "server error: NotAllowed");

  // A submission answered with another request type.
  begin();
  ASSERT_TRUE(show(kLegacyQuery));
  ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{{"username", "neo"}}}));
  read_iq();
  // The id is the awaited one, so the stanza is not skipped as in the earlier test; its type is
  // neither result nor error, which ends the task.
  ASSERT_TRUE(server_->send("<iq type='set' id='ibr-set-1'/>"));
  EXPECT_EQ(failure(), "unexpected IQ response type for submission");

  // The stream ends while the answer is awaited.
  begin();
  ASSERT_TRUE(show(kLegacyQuery));
  ASSERT_TRUE(sender_->send(IbrSubmission{Pairs{{"username", "neo"}}}));
  // Reading the submission first makes sure the task has sent it, so the stream closes during the
  // wait for the answer and not before.
  read_iq();
  server_->close_stream();
  EXPECT_EQ(failure(), "stream closed before submission result received");
}

}  // namespace
}  // namespace tessarin_proto::registration
