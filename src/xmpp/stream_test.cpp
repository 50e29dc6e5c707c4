/*
 * Checks the stream's value types without a connection or a worker. Failures are built by hand and
 * turned into errors, an SmCell is taken through its life from stored snapshot to cleared, and a
 * StanzaToken is fed by a watch sender that the test then destroys. Only the token test needs an
 * executor, to run the awaited task to its end.
 */
#include "xmpp/stream.hpp"

#include <string>

#include <gtest/gtest.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "xmpp/xep/0198_stream_management.hpp"

namespace xmpp::stream {
namespace {

using negotiation::FailureKind;

TEST(StreamEnd, NegotiationFailuresKeepTheServersConditionAndSayWhatKindOfEnd) {
  struct Case {
    negotiation::Failed failed;
    Error::Kind kind;
    std::string message;
  };
  // The expected messages show both routes through Error::from: "host-unknown" is carried over as
  // a condition, while "resource binding failed: conflict" arrives as ready wording in the text.
  for (const Case& c : {
           Case{{FailureKind::AuthenticationFailed, "not-authorized", "Invalid password"},
                Error::Kind::Authentication,
                "authentication error: not-authorized: Invalid password"},
           Case{{FailureKind::ServerNotAuthenticated, "", "server signature mismatch"},
                Error::Kind::Authentication,
                "authentication error: server not authenticated: server signature mismatch"},
           Case{{FailureKind::StreamError, "host-unknown", ""},
                Error::Kind::Disconnected,
                "disconnected: host-unknown"},
           Case{{FailureKind::StreamClosed, "", "server closed the stream"},
                Error::Kind::Disconnected,
                "disconnected: stream closed: server closed the stream"},
           Case{{FailureKind::TlsUnavailable, "", "no STARTTLS"},
                Error::Kind::Protocol,
                "protocol error: TLS unavailable: no STARTTLS"},
           Case{{FailureKind::BindFailed, "conflict", ""},
                Error::Kind::Protocol,
                "protocol error: resource binding failed: conflict"},
       }) {
    Error error = Error::from(c.failed);
    EXPECT_EQ(error.kind, c.kind) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
  // The flag is checked on an AuthenticationFailed case because that branch returns early from the
  // switch.
  negotiation::Failed refused_token{FailureKind::AuthenticationFailed, "not-authorized", ""};
  refused_token.retry_with_password = true;
  EXPECT_TRUE(Error::from(refused_token).retry_with_password);
  EXPECT_EQ((Error{Error::Kind::Io, "", "connection closed by the server"}.message()),
            "I/O error: connection closed by the server");
}

// The order of the steps matters: each stage checks that the state of the one before has been
// replaced.
TEST(SmCell, HoldsTheSessionToResumeThenTheLiveOneUntilItEnds) {
  sm::Snapshot stored{"old", 4, 2, std::nullopt, 300, {}, std::nullopt, 1};
  SmCell cell(stored);
  EXPECT_EQ(cell.snapshot(), stored);
  EXPECT_FALSE(cell.active());
  // with_session returns an empty optional here. A running session with a count of 0 would give an
  // optional that holds 0, which is true, so this tells the two apart.
  EXPECT_FALSE(cell.with_session([](sm::Session& s) { return s.inbound_h(); }));

  xep::stream_management::Enabled enabled{"new", true, 600, std::nullopt};
  cell.start(sm::Session(enabled, "alice@example.org/phone"));
  EXPECT_TRUE(cell.active());
  // The first stanza recorded gets number 1, and the snapshot below must agree: outbound_h is 1
  // and one stanza is unacknowledged.
  EXPECT_EQ(cell.with_session([](sm::Session& s) { return s.record_sent("<message/>"); }), 1u);
  auto live = cell.snapshot();
  ASSERT_TRUE(live);
  // "new" instead of "old" proves that the snapshot comes from the live session.
  EXPECT_EQ(live->previd, "new");
  EXPECT_EQ(live->outbound_h, 1u);
  EXPECT_EQ(live->unacked.size(), 1u);
  EXPECT_GT(live->saved_at, 0);

  cell.clear();
  EXPECT_FALSE(cell.snapshot());
  EXPECT_FALSE(cell.active());
}

TEST(StanzaToken, FollowsTheStanzaAndSeesAnAbandonedOneAsDropped) {
  rt::Arbiter arbiter("token-test");
  // Publishes all steps and destroys the sender before the wait begins, so settled() has to work
  // from the last value and the closed channel alone. The sender sits in a unique_ptr so that
  // reset() can end it at a chosen moment.
  auto settle = [&](std::vector<Progress> steps) {
    auto progress = std::make_unique<rt::watch::Sender<Progress>>(Progress{});
    StanzaToken token("m1", progress->subscribe());
    for (const Progress& step : steps) progress->send(step);
    progress.reset();
    return rt::test_support::block_on(arbiter.executor(), token.settled());
  };
  using State = Progress::State;
  EXPECT_EQ(settle({{State::Sent, 3, ""}, {State::Acked, 3, ""}}).state, State::Acked);
  // Without stream management a written stanza is settled.
  EXPECT_EQ(settle({{State::Sent, std::nullopt, ""}}).state, State::Sent);
  // The worker's reason must reach the caller unchanged; closing the channel does not turn Failed
  // into Dropped.
  EXPECT_EQ(settle({{State::Failed, std::nullopt, "write failed"}}).error, "write failed");
  // Counted but never acknowledged (the stream ended), or never written.
  EXPECT_EQ(settle({{State::Sent, 3, ""}}), (Progress{State::Dropped, 3, ""}));
  // With no steps the value is still the initial Queued when the sender goes.
  EXPECT_EQ(settle({}).state, State::Dropped);
}

}  // namespace
}  // namespace xmpp::stream
