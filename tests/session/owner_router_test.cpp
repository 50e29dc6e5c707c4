// The owner task's router and the resolution of tracked stanzas, without a server: items put
// straight into the inbound queue reach the stand-in session in order, presences in runs.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/on_loop.hpp"
#include "rt/actor.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "tessarin_session/actor/owner_router.hpp"
#include "tessarin_session/actor/owner_writer.hpp"
#include "tessarin_session/actor/test_support.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"

namespace tessarin_test::session {
namespace {

using namespace std::chrono_literals;
using tessarin_proto::test_support::tracked;
using tessarin_session::actor::messages::InboundItem;
using tessarin_session::actor::test_support::SessionRecord;
using tessarin_session::actor::test_support::StandInSession;
using tessarin_session::actor::test_support::StopSession;
using ::testing::ElementsAreArray;

// Only the bound address is filled in, and the other members of Online keep their defaults, so no
// stream management id or resumption is claimed here.
xmpp::stream::Online online() {
  return xmpp::stream::Online{.bound_jid = xmpp::Jid::parse("me@example.org/phone").value()};
}

// "p": a presence, "s": a room's own occupant presence, "m": a message, "o": Online.
InboundItem item(char kind) {
  // The second member of an InboundItem is an optional completion signal. Items built here carry
  // none; the tests that watch the signal build their Online item by hand.
  if (kind == 'o') return InboundItem{online(), std::nullopt};
  if (kind == 'm') {
    xmpp::Element message("message", std::string(xmpp::ns::kClient));
    message.append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text("hi"));
    return InboundItem{xmpp::stream::StanzaReceived{std::move(message)}, std::nullopt};
  }
  xmpp::Element presence("presence", std::string(xmpp::ns::kClient));
  presence.set_attr("from", "room@muc.example/nick");
  // Both kinds of presence come from the same occupant address, so status code 110, which marks a
  // user's own presence in a room, is all that tells them apart.
  if (kind == 's') {
    presence.append(xmpp::Element("x", std::string(xmpp::xep::muc::kUserNs))
                        .append(xmpp::Element("status", std::string(xmpp::xep::muc::kUserNs))
                                    .set_attr("code", "110")));
  }
  return InboundItem{xmpp::stream::StanzaReceived{std::move(presence)}, std::nullopt};
}

class RouterTest : public proto::OnLoop<> {
 protected:
  // Routes the items, queued all at once, to the stand-in session; returns its record.
  SessionRecord::Snapshot route(std::string_view kinds) {
    // Nothing reads the queue until the router runs, and try_send does not wait for room, so the
    // capacity must hold every item. The extra slot keeps it above zero for an empty string.
    // Destroying the sender after the loop marks the end of the queue, which lets route_inbound
    // return once it has drained it.
    auto [tx, rx] = rt::mpsc::channel<InboundItem>(kinds.size() + 1);
    for (char kind : kinds) EXPECT_TRUE(tx.try_send(item(kind)));
    { auto done = std::move(tx); }
    tessarin_session::actor::owner_stats::OwnerStats stats(rt::now());
    block(tessarin_session::actor::route_inbound(
        std::move(rx), tessarin_session::actor::SessionLink::of(session_), stats, false));
    EXPECT_EQ(stats.depth, 0u);
    return record_->get();
  }

  // Declared before session_, whose initialiser passes this pointer on; members are initialised in
  // declaration order.
  std::shared_ptr<SessionRecord> record_ = std::make_shared<SessionRecord>();
  rt::Addr<StandInSession> session_ = rt::start<StandInSession>(loop_.executor(), record_);
};

TEST_F(RouterTest, PresencesGoInRunsThatMessagesAndOwnPresencesEnd) {
  struct Case {
    std::string kinds;
    std::vector<std::size_t> batches;
    std::size_t messages;
  };
  // A run holds at most 256 presences, so 300 are delivered as 256 and 44. An own presence is the
  // last of its run: "ppppsp" gives 4 + 1 = 5, then 1. A message ends the run before it and
  // belongs to none, so "ppmp" gives 2 and 1 with one body.
  const std::vector<Case> cases{
      {std::string(300, 'p'), {256, 44}, 0},
      {"ppppsp", {5, 1}, 0},
      {"ppmp", {2, 1}, 1},
      {"sp", {1, 1}, 0},
      {"mm", {}, 2},
  };
  for (const Case& c : cases) {
    // A record accumulates, so each case gets a new one and a new session writing to it; otherwise
    // the batches of earlier cases would be compared too.
    record_ = std::make_shared<SessionRecord>();
    session_ = rt::start<StandInSession>(loop_.executor(), record_);
    auto record = route(c.kinds);
    EXPECT_THAT(record.presence_batches, ElementsAreArray(c.batches)) << c.kinds;
    EXPECT_EQ(record.bodies.size(), c.messages) << c.kinds;
  }
}

TEST_F(RouterTest, OnlineIsSignalledOnlyOnceTheSessionHandledIt) {
  auto [done, handled] = rt::oneshot::channel<std::monostate>();
  auto [tx, rx] = rt::mpsc::channel<InboundItem>(4);
  ASSERT_TRUE(tx.try_send(InboundItem{online(), std::move(done)}));
  { auto closed = std::move(tx); }
  tessarin_session::actor::owner_stats::OwnerStats stats(rt::now());
  block(tessarin_session::actor::route_inbound(
      std::move(rx), tessarin_session::actor::SessionLink::of(session_), stats, false));
  EXPECT_EQ(record_->get().onlines, 1u);
  // try_receive does not wait, so the signal must have fired by the time route_inbound returned.
  EXPECT_TRUE(handled.try_receive());
}

TEST_F(RouterTest, AClosedSessionStopsTheRouterAndDropsTheQueue) {
  ASSERT_TRUE(block(session_.send(StopSession{})));
  auto [done, handled] = rt::oneshot::channel<std::monostate>();
  // The sender stays alive in this test, so the router's return comes from the stopped session and
  // not from the end of the queue.
  auto [tx, rx] = rt::mpsc::channel<InboundItem>(4);
  ASSERT_TRUE(tx.try_send(InboundItem{online(), std::move(done)}));
  ASSERT_TRUE(tx.try_send(item('m')));
  tessarin_session::actor::owner_stats::OwnerStats stats(rt::now());
  block(tessarin_session::actor::route_inbound(
      std::move(rx), tessarin_session::actor::SessionLink::of(session_), stats, false));
  EXPECT_TRUE(tx.is_closed());             // the reader's next queueing fails
  // The wait ends because dropping the queued item destroys the sending half of its signal, which
  // leaves the receiver with no value.
  EXPECT_FALSE(block(handled.receive()));  // the signal was dropped unfired
}

// Where a tracked stanza written under stream management ends up, by its progress when the
// reader gets to it.
TEST(WireSeq, ResolutionFollowsTheStanzasProgress) {
  using State = xmpp::stream::Progress::State;
  struct Case {
    xmpp::stream::Progress progress;
    std::optional<std::uint32_t> position;
    bool failed;
  };
  // A stanza without a number counts as failed when Dropped or Failed, but Sent without one yields
  // neither a position nor a failure.
  const std::vector<Case> cases{
      {{State::Sent, 7, ""}, 7, false},
      // Acknowledged before it was read: sent, since that acknowledgement has passed.
      {{State::Acked, 7, ""}, std::nullopt, false},
      // The stream ended after it was written: kept for resumption under its number.
      {{State::Dropped, 7, ""}, 7, false},
      {{State::Dropped, std::nullopt, ""}, std::nullopt, true},
      {{State::Failed, std::nullopt, "broken pipe"}, std::nullopt, true},
      {{State::Sent, std::nullopt, ""}, std::nullopt, false},
  };
  rt::Arbiter loop("wire-seq");
  for (const Case& c : cases) {
    // The watch starts out in the state under test and is never updated, so await_wire_seq has to
    // resolve from the current value alone.
    auto [progress, watched] = rt::watch::channel<xmpp::stream::Progress>(c.progress);
    tessarin_session::actor::WireSeqWait wait{
        .tracked = tracked("m1"),
        .token = xmpp::stream::StanzaToken("s1", std::move(watched)),
        .stream_id = "sm-1"};
    auto resolved = rt::test_support::block_on(
        loop.executor(), tessarin_session::actor::await_wire_seq(std::move(wait)));
    EXPECT_EQ(resolved.position.has_value(), c.position.has_value());
    if (resolved.position) {
      EXPECT_EQ(resolved.position->seq, *c.position);
      EXPECT_EQ(resolved.position->stream_id, "sm-1");
    }
    // Only the presence of a failure is compared, not its text.
    EXPECT_EQ(resolved.failure.has_value(), c.failed);
  }
}

}  // namespace
}  // namespace tessarin_test::session
