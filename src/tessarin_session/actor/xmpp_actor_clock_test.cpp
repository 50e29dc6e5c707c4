// The session actor's timers on the runtime's paused clock: the reconnect back-off, the connect
// watchdog with a late check, the resume replay's 30 s silence and the liveness probe's pings.
// Each step proves the session reached its wait (a round trip on its thread after the arming
// turn) before the test moves the time.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/ops/liveness.hpp"
#include "tessarin_session/actor/supervision.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;
using test_support::SessionHarness;
using State = ConnectionState;
using tessarin_proto::transport::OutboundItem;
using tessarin_proto::transport::XmppSender;

// The tests read this line as proof that a reconnect was attempted: the session has no stored
// account, so the attempt ends here without touching a network.
constexpr std::string_view kNoProfile = "suspend resume: no saved profile to reconnect";

// A count is needed where one capture spans several cases: after the first reconnect the text is
// always present, and only a rising number shows a new one.
std::size_t lines_with(const base::log::ScopedLogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The stanzas queued on `outbound` so far, as elements.
std::vector<xmpp::Element> queued_stanzas(rt::mpsc::Receiver<OutboundItem>& outbound) {
  std::vector<xmpp::Element> stanzas;
  // This empties the queue without waiting. Items that are not stanzas are taken and dropped, and
  // a second call returns just what was queued since, so a caller that adds up the results counts
  // each stanza once.
  while (auto item = outbound.try_receive()) {
    if (auto* stanza = std::get_if<OutboundItem::Stanza>(&item->value)) {
      stanzas.push_back(std::move(stanza->stanza));
    }
  }
  return stanzas;
}

// The network allows connecting, for one test.
class SessionClockTest : public ::testing::Test {
 protected:
  // The network kind is global to the process, so the old one is kept and put back in TearDown().
  // A derived fixture with its own SetUp() has to call this one first.
  void SetUp() override {
    kind_ = tessarin_core::network::current();
    tessarin_core::network::set(tessarin_core::network::NetworkKind::Unmetered);
  }
  void TearDown() override { tessarin_core::network::set(kind_); }

 private:
  tessarin_core::network::NetworkKind kind_{};
};

// A paused clock and, built after it, a session with no stored account whose start-up timers are
// armed.
struct ClockedSession {
  ClockedSession() {
    // With the profile forgotten, a reconnect has no account to use and ends at the kNoProfile
    // line.
    EXPECT_TRUE(session->send(messages::ForgetSavedProfile{}).value().success);
    settle();
    // Taken after settle(), so timers armed by the turns queued so far are included. advance()
    // uses this number as its baseline.
    armed = clock.sleepers();
  }
  // A round trip on the session's thread: what the turns queued before it armed is armed.
  void settle() {
    session->on_actor([](XmppActor&) {});
  }
  // Moves the time and waits until every timer that was armed before is armed again.
  void advance(rt::Duration by) {
    clock.advance(by);
    EXPECT_TRUE(clock.wait_for_sleepers(armed));
    settle();
  }

  // Declared before the session so that it is built first and destroyed last: the session's timers
  // must find the clock already paused, and it must outlast them.
  rt::test_support::PausedClock clock;
  std::unique_ptr<SessionHarness> session = std::make_unique<SessionHarness>();
  std::size_t armed = 0;
};

TEST_F(SessionClockTest, APoisoningReconnectsAfterTheBackOffOfItsAttempt) {
  base::log::ScopedLogCapture logs;
  ClockedSession t;
  const struct {
    std::uint32_t attempts;
    // The wait grows with the attempt number up to 2 s and stays there: attempts 4 and 9 both wait
    // 2000 ms.
    rt::Duration delay;
  } cases[] = {{1, 500ms}, {2, 1000ms}, {4, 2000ms}, {9, 2000ms}};
  for (const auto& c : cases) {
    t.session->on_actor([&](XmppActor& actor) {
      actor.set_state(State{State::Connected{ConnectedSession{.bare_jid = "back@capulet.lit"}}});
      // The poisoning in the previous case marked its epoch dead, so each case moves to a new one
      // that can be poisoned in its turn.
      actor.epoch += 1;
      actor.reconnect_attempts = c.attempts;
    });
    // Read before the poisoning, so reconnects of earlier cases are not taken for this one.
    const std::size_t before = lines_with(logs, kNoProfile);
    ASSERT_TRUE(t.session->send(messages::PoisonConnection{"backoff"}));
    t.settle();
    EXPECT_TRUE(logs.contains("reconnecting (SM resume if possible) after " +
                              supervision::duration_text(c.delay)))
        << c.attempts;
    // Stops one millisecond short of the delay, at 499 ms for the first case, where a reconnect
    // would be too early. The next millisecond must bring it.
    t.advance(c.delay - 1ms);
    EXPECT_EQ(lines_with(logs, kNoProfile), before) << c.attempts << ": reconnected early";
    t.clock.advance(1ms);
    // The reconnect runs on the session's thread after the clock has moved, so its log line has to
    // be waited for.
    EXPECT_TRUE(rt::test_support::eventually([&] { return lines_with(logs, kNoProfile) > before; }))
        << c.attempts;
    // Each reconnect raises the counter by one, so the case that starts with 4 ends with 5.
    EXPECT_EQ(t.session->on_actor([](XmppActor& a) { return a.reconnect_attempts; }),
              c.attempts + 1);
  }
}

TEST_F(SessionClockTest, TheWatchdogForcesAFreshConnectAfterTwentySecondsButForgivesALateCheck) {
  const struct {
    const char* what;
    // Each step is a single jump of the clock. A step of 45 s therefore makes the check due at 5 s
    // run 40 s late, which nine steps of 5 s would not do.
    std::vector<rt::Duration> steps;
    bool forced;
  } cases[] = {
      {"checked every 5 s for 15 s", {5s, 5s, 5s}, false},
      {"checked every 5 s for 20 s", {5s, 5s, 5s, 5s}, true},
      // The device slept through a check: connecting counts again from that late check.
      {"a check 40 s late, then 15 s", {45s, 5s, 5s, 5s}, false},
      {"a check 40 s late, then 20 s", {45s, 5s, 5s, 5s, 5s}, true},
  };
  for (const auto& c : cases) {
    // Capture and session are new for each case, because the check below searches the whole
    // capture and would find the line of an earlier forced case.
    base::log::ScopedLogCapture logs;
    ClockedSession t;
    t.session->on_actor(
        [](XmppActor& actor) { actor.set_state(State{State::Connecting{rt::now()}}); });
    // In the third case the late check at 45 s restarts the count, so the end at 60 s is only 15 s
    // of connecting. The fourth case goes on to 65 s, which makes 20 s and forces the connect.
    for (rt::Duration step : c.steps) t.advance(step);
    EXPECT_EQ(logs.contains("connect watchdog: still connecting after 20s with no Online; forcing "
                            "a fresh reconnect"),
              c.forced)
        << c.what;
    // The forced connect looks for the stored account (there is none) before the session goes.
    if (c.forced) {
      EXPECT_TRUE(rt::test_support::eventually([&] { return logs.contains(kNoProfile); }))
          << c.what;
    }
  }
}

class ResumeReplayClockTest : public SessionClockTest {
 protected:
  void SetUp() override {
    SessionClockTest::SetUp();
    auto [sender, outbound] = XmppSender::channel();
    // The receiving end is kept for the whole test so that the channel stays open and what the
    // replay sends has somewhere to go.
    outbound_.emplace(std::move(outbound));
    t_.session->on_actor([&](XmppActor& actor) {
      actor.conn.sender = sender;
      actor.owner_account = "replay-c@capulet.lit";
    });
    // An Online with resumed set is what starts a replay. Its bare JID is the same as the
    // owner_account set above.
    xmpp::stream::Online online{.bound_jid = xmpp::Jid::parse("replay-c@capulet.lit/phone").value(),
                                .resumed = true};
    online.sm_stream_id = "s7";
    ASSERT_TRUE(t_.session->send(messages::XmppInboundEvent{std::move(online)}));
    t_.settle();
    // The seeding finishes some time after the Online was handled, so the tests begin once it has
    // reported, with no rooms seeded.
    ASSERT_TRUE(
        rt::test_support::eventually([&] { return logs_.contains("resume replay: seeded 0"); }));
  }

  bool replaying() {
    // Read on the session's thread, because resume_replay is a plain field that its handlers
    // change.
    return t_.session->on_actor([](XmppActor& a) { return a.resume_replay.has_value(); });
  }
  // One inbound stanza through the intercept; the timer it re-arms is armed on return.
  void stanza_arrives() {
    ASSERT_TRUE(t_.session->send(messages::InterceptInboundStanza{
        xmpp::Element::parse("<message xmlns='jabber:client'><body>again</body></message>")
            .value()}));
    t_.settle();
  }
  // Unlike ClockedSession::advance(), this waits for no number of sleepers: that baseline was
  // taken before the replay armed its own timer.
  void advance(rt::Duration by) {
    t_.clock.advance(by);
    t_.settle();
  }

  // Declared before the session so that the capture covers its start and is still there when it is
  // destroyed.
  base::log::ScopedLogCapture logs_;
  ClockedSession t_;
  std::optional<rt::mpsc::Receiver<OutboundItem>> outbound_;
};

TEST_F(ResumeReplayClockTest, StanzasEveryTwentySecondsKeepItAliveUntilThirtySilentSeconds) {
  // Twenty rounds of 20 s make 400 s in all, far more than the 30 s limit, but no single gap
  // reaches it. Each stanza is counted, hence the 20 expected below.
  for (int n = 0; n < 20; ++n) {
    advance(20s);
    stanza_arrives();
  }
  EXPECT_TRUE(replaying());
  EXPECT_EQ(t_.session->on_actor([](XmppActor& a) { return a.resume_replay->replayed; }), 20u);
  // The silence is counted from the last stanza: 29 s leaves the replay waiting, and the one
  // second added below completes the 30.
  advance(29s);
  EXPECT_TRUE(replaying());
  EXPECT_FALSE(logs_.contains("forcing fresh reconnect"));

  t_.clock.advance(1s);
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return logs_.contains(
        "resume replay: no stanza or SM acknowledgement received for 30s; forcing fresh "
        "reconnect");
  }));
  EXPECT_FALSE(replaying());
  EXPECT_TRUE(rt::test_support::eventually([&] { return logs_.contains(kNoProfile); }));
  // A late acknowledgement finds no replay to finish.
  ASSERT_TRUE(t_.session->send(messages::XmppInboundEvent{xmpp::stream::SmAck{.h = 3}}));
  EXPECT_FALSE(logs_.contains("resume replay: SM acknowledgement received"));
}

TEST_F(ResumeReplayClockTest, AnOlderSeedingChangesNothingAndTheAcknowledgementEndsTheWait) {
  const std::uint64_t epoch = t_.session->on_actor([](XmppActor& a) { return a.epoch; });
  // The message names the epoch before the current one and carries a room, so the list would grow
  // to 1 if the epoch were not compared.
  ASSERT_TRUE(t_.session->send(
      messages::ResumeReplaySeeded{.epoch = epoch - 1, .rooms = {{"old@chat.lit", "nick"}}}));
  EXPECT_EQ(t_.session->on_actor([](XmppActor& a) { return a.resume_replay->seeded_rooms.size(); }),
            0u);
  advance(10s);
  // An acknowledgement of 0 is enough: its arrival ends the wait, whatever number it carries and
  // although no element was replayed.
  ASSERT_TRUE(t_.session->send(messages::XmppInboundEvent{xmpp::stream::SmAck{.h = 0}}));
  EXPECT_TRUE(
      logs_.contains("resume replay: SM acknowledgement received after 0 replayed element(s)"));
  EXPECT_FALSE(replaying());
  // Its cancelled timer never fires.
  advance(60s);
  EXPECT_FALSE(logs_.contains("forcing fresh reconnect"));
}

TEST_F(SessionClockTest, TheProbeTakesRecentTrafficOrAnAnswerFromTheServerAsProof) {
  enum class Answer { None, Result, Error, Forged };
  const struct {
    const char* what;
    bool with_sender;
    std::int64_t traffic_age_s;  // < 0: no inbound traffic yet
    Answer answer;
    bool alive;
    // Recent traffic spares the ping altogether. Otherwise one answer from the server ends the
    // probe after the first ping, an error as well as a result, while silence or a wrong sender
    // uses up all four.
    std::size_t pings;
  } cases[] = {
      {"no stream", false, -1, Answer::None, false, 0},
      {"traffic 10 s ago", true, 10, Answer::None, true, 0},
      {"traffic 40 s ago, the server answers", true, 40, Answer::Result, true, 1},
      {"no traffic, an error answer", true, -1, Answer::Error, true, 1},
      {"only answers from someone else", true, -1, Answer::Forged, false, 4},
      {"silence", true, -1, Answer::None, false, 4},
  };
  const auto answer_to = [](Answer answer, const std::string& id) {
    switch (answer) {
      case Answer::Result:
        return fmt::format("<iq xmlns='jabber:client' type='result' id='{}' from='capulet.lit'/>",
                           id);
      case Answer::Error:
        return fmt::format(
            "<iq xmlns='jabber:client' type='error' id='{}' from='capulet.lit'><error "
            "type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "</error></iq>",
            id);
      // The forged answer repeats the ping's id and differs from the genuine result only in its
      // from address, so the sender alone must decide.
      default:
        return fmt::format(
            "<iq xmlns='jabber:client' type='result' id='{}' from='romeo@montague.lit'/>", id);
    }
  };
  for (const auto& c : cases) {
    ClockedSession t;
    auto [sender, outbound] = XmppSender::channel();
    // The session's own cell is left alone: the probe gets this one, where 0 stands for no inbound
    // traffic yet.
    auto last_inbound = std::make_shared<std::atomic<std::uint64_t>>(
        c.traffic_age_s < 0
            ? 0
            : static_cast<std::uint64_t>(tessarin_core::time::now_unix() - c.traffic_age_s));
    auto [result_tx, result_rx] = rt::oneshot::channel<bool>();
    // The lambda captures nothing and takes the task and the sender by value, so the coroutine
    // keeps them in its own frame after this iteration's locals are gone.
    auto probe = [](rt::Task<bool> asking, rt::oneshot::Sender<bool> tx) -> rt::Task<void> {
      tx.send(co_await std::move(asking));
    };
    const rt::Instant start = t.clock.now();
    rt::spawn_detached(t.session->executor(),
                       probe(ops::liveness::connection_seems_alive(
                                 c.with_sender ? std::optional(sender) : std::nullopt,
                                 "capulet.lit", t.session->address(), last_inbound, true),
                             std::move(result_tx)));

    std::optional<bool> result;
    std::size_t pings = 0;
    // Half a second at a time, until the probe has answered.
    for (int step = 0; step < 200 && !result; ++step) {
      // Pings are answered before time moves, so an answer reaches the probe within the ping's own
      // waiting time. It goes through the intercept, as a stanza received from the stream would.
      for (const xmpp::Element& ping : queued_stanzas(outbound)) {
        ++pings;
        EXPECT_EQ(ping.attr("to"), "capulet.lit") << c.what;
        const std::string id(ping.attr("id").value_or(""));
        EXPECT_TRUE(id.starts_with("resume-ping")) << id;
        if (c.answer != Answer::None) {
          ASSERT_TRUE(t.session->send(messages::InterceptInboundStanza{
              xmpp::Element::parse(answer_to(c.answer, id)).value()}));
        }
      }
      // Looked for before and after the move, so a finished probe uses no further time. The 200
      // steps allow 100 s, well above the 26 s that the longest case needs.
      result = result_rx.try_receive();
      if (!result) {
        t.clock.advance(500ms);
        t.settle();
        result = result_rx.try_receive();
      }
    }
    // Stops the test if the probe never answered, since the next line reads the value.
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, c.alive) << c.what;
    EXPECT_EQ(pings, c.pings) << c.what;
    // Four unanswered pings take their 5 s each and the 2 s pauses between them.
    if (c.pings == 4) {
      // That makes 20 s of waiting and 6 s of pauses, 26 s together. It is a lower bound because
      // the clock moves in half-second steps and the end may be noticed a little late.
      EXPECT_GE(t.clock.now() - start, 4 * 5s + 3 * 2s) << c.what;
    }
  }
}

}  // namespace
}  // namespace tessarin_session::actor
