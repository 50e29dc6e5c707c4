/*
 * Drives the tracker from both ends: the test body plays the stream's worker, taking the stanza
 * from the outbound queue, reporting it sent and then offering an answer. A table of addressee and
 * sender pairs runs through that exchange. A second test covers a stanza that is no request,
 * offers that match no waiter, and a closed queue. Error texts are compared literally, so
 * rewording them breaks these tests.
 */
#include "xmpp/iq_tracker.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool taken = false;
  std::string result;  // the answer's id, or the request's error
};

// Sends one request to `to` through a tracker whose queue this test serves as the worker
// would, and offers it an answer from `from` (an absent attribute for nothing).
Outcome round_trip(std::optional<std::string> to, std::optional<std::string> from) {
  rt::Arbiter arbiter("iq-test");
  auto [queue, items] = rt::mpsc::channel<stream::Outbound>(16);
  IqTracker tracker{stream::Sender(queue)};
  IqTracker::Inbox inbox = tracker.inbox();
  inbox.set_account(Jid::parse("alice@example.org/phone").value());

  // The closure is a temporary that lives until block_on returns, so the coroutine may use its
  // reference captures throughout.
  return rt::test_support::block_on(arbiter.executor(), [&]() -> rt::Task<Outcome> {
    Element request = make_iq(IqType::Get, "q1");
    if (to) request.set_attr("to", *to);
    auto asked = rt::spawn(arbiter.executor(), tracker.request(std::move(request), 10s));
    // Waiting for the queued stanza also fixes the order: request registers its waiter before it
    // sends, so the offer below is sure to find one.
    std::optional<stream::Outbound> item = co_await items.receive();
    auto& sent = std::get<stream::SendStanza>(*item);
    sent.progress->send(stream::Progress{stream::Progress::State::Sent, std::nullopt, ""});

    Element answer = make_iq(IqType::Result, "q1");
    if (from) answer.set_attr("from", *from);
    Outcome outcome;
    outcome.taken = inbox.offer(answer);
    // A refused answer leaves the request waiting. Ending the stream finishes it at once, not
    // after its 10 seconds, and gives the error that the refused cases expect.
    if (!outcome.taken) inbox.stream_ended();
    auto joined = co_await asked.join();
    // The outer result tells whether the task could be joined, the inner one how the request
    // itself ended.
    if (!joined || !*joined) {
      outcome.result = joined ? joined->error().to_string() : "task failed";
    } else {
      outcome.result = std::string((*joined)->attr("id").value_or(""));
    }
    co_return outcome;
  }());
}

TEST(IqTracker, AnswersAreTakenOnlyFromTheAddressee) {
  struct Case {
    std::optional<std::string> to;
    std::optional<std::string> from;
    bool taken;
  };
  const std::optional<std::string> none;
  for (const Case& c : std::vector<Case>{
           // To the account itself (no to, or its bare JID): the server answers for it.
           {none, none, true},
           {none, "alice@example.org", true},
           {none, "alice@example.org/phone", true},
           {none, "example.org", true},
           {"alice@example.org", none, true},
           {"alice@example.org", "example.org", true},
           {none, "alice@example.org/laptop", false},
           {none, "bob@example.org", false},
           {none, "other.org", false},
           // To anybody else: only that address.
           {"bob@example.org/x", "bob@example.org/x", true},
           {"bob@example.org/x", "bob@example.org", false},
           {"bob@example.org/x", none, false},
           {"example.org", "example.org", true},
           {"example.org", none, false},
       }) {
    // Each case builds its own tracker, so the id q1 can be used again without meeting an earlier
    // waiter.
    Outcome outcome = round_trip(c.to, c.from);
    SCOPED_TRACE(c.to.value_or("(none)") + " answered by " + c.from.value_or("(none)"));
    EXPECT_EQ(outcome.taken, c.taken);
    EXPECT_EQ(outcome.result, c.taken ? "q1" : "stream ended");
  }
}

TEST(IqTracker, OnlyRequestsAreSentAndAnswersWithoutWaiterAreNotTaken) {
  rt::Arbiter arbiter("iq-test");
  auto [queue, items] = rt::mpsc::channel<stream::Outbound>(16);
  IqTracker tracker{stream::Sender(queue)};
  auto refused = rt::test_support::block_on(arbiter.executor(),
                                            tracker.request(make_iq(IqType::Result, "r"), 1s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not an IQ request");
  // The refused request left no waiter under this id, so the result finds nobody. The get on the
  // next line is turned away by its type, before the table is searched.
  EXPECT_FALSE(tracker.inbox().offer(make_iq(IqType::Result, "r")));
  EXPECT_FALSE(tracker.inbox().offer(make_iq(IqType::Get, "r")));
  // A stream that is gone takes no request.
  items.close();
  // This request passes the type check and registers its waiter; the failure comes from the
  // sending step and is handed back unchanged.
  auto gone = rt::test_support::block_on(arbiter.executor(),
                                         tracker.request(make_iq(IqType::Get, "g"), 1s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), stream::kWorkerGone);
}

}  // namespace
}  // namespace xmpp
