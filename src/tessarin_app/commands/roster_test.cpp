/*
 * Tests the roster commands from the outside, by sending messages to a command actor and checking
 * replies, published events and what reached the session. `CommandHarness` starts without a
 * session, while `ContactsHarness` has a scripted one whose answers can be set or held back and
 * whose received messages are recorded as text. One test wires in a real session actor instead.
 */
#include "tessarin_app/commands/roster.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tessarin_app/commands/session_commands_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace {
namespace roster_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_app::commands::test_support::ContactsHarness;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::PendingSubscription;
using tessarin_session::actor::test_support::exec;

// Meant for literals that parse, since the result is unwrapped without a check.
xmpp::BareJid bare(std::string_view text) {
  return xmpp::BareJid::parse(text).value();
}

TEST(RosterCommands, LinkActionsWithoutASessionSayTheConnectionIsUnavailable) {
  CommandHarness harness;
  // An empty, a valid and a malformed JID get the same answer, which pins that the session is
  // looked for before the JID is parsed.
  for (const char* jid : {"", "a@x", "not/a bare jid"}) {
    EXPECT_EQ(harness.send(messages::SubscribePresenceFromUriRequested{.jid = jid}).value(),
              SimpleResponse::failure("XMPP connection is unavailable"));
  }
  EXPECT_EQ(harness.send(messages::RemoveRosterContactRequested{.jid = "a@x"}).value(),
            SimpleResponse::failure("XMPP connection is unavailable"));
}

// Wired to a real session actor that is not connected, a link action gets the session's own
// answer; the block list, which the session does not serve yet, counts as none.
TEST(RosterCommands, ARealSessionWithoutAConnectionSaysSo) {
  CommandHarness harness;
  // Declared before `session`, so it is destroyed after it.
  rt::Arbiter system("app-test-real-session");
  auto session = rt::start<tessarin_session::actor::XmppActor>(system.executor(), harness.bus());
  // The link has to be posted before the requests, otherwise they would get the answer for a
  // missing session.
  harness.post(messages::SetXmppActor{tessarin_app::commands::XmppLink::of(session)});
  EXPECT_EQ(harness.send(messages::AddRosterContactRequested{.jid = "a@x"}).value(),
            SimpleResponse::failure("not connected"));
  EXPECT_TRUE(harness.send(messages::RequestBlockList{}).value().empty());
}

TEST(RosterCommands, LinkActionsAnswerTheSessionOrTheInvalidJid) {
  ContactsHarness harness;
  // The scripted failure has to come back unchanged, which shows that the command adds no wording
  // of its own to a session's response.
  harness.script().answer("AddRosterContact",
                          SimpleResponse::failure("this is a group chat, not a contact"));
  EXPECT_EQ(harness.send(messages::AddRosterContactRequested{.jid = "room@conf.x"}).value(),
            SimpleResponse::failure("this is a group chat, not a contact"));
  EXPECT_EQ(harness.send(messages::SubscribePresenceFromUriRequested{.jid = ""}).value(),
            SimpleResponse::failure("invalid JID "));
  EXPECT_EQ(harness.send(messages::SubscribePresenceFromUriRequested{.jid = "a@x/phone"}).value(),
            SimpleResponse::failure("invalid JID a@x/phone"));
  EXPECT_EQ(
      harness.send(messages::SubscribePresenceFromUriRequested{.jid = "a@x", .nick = "Al"}).value(),
      SimpleResponse::ok());
  // The two malformed JIDs left no entry, so they were turned down before anything was sent to the
  // session.
  EXPECT_EQ(harness.script().received(),
            (std::vector<std::string>{"AddRosterContact room@conf.x", "SubscribePresence a@x Al"}));
}

TEST(RosterCommands, ALinkActionStillWaitingWhenRequestsAreCancelledSaysSo) {
  ContactsHarness harness;
  rt::Notify release;
  harness.script().hold("UnsubscribePresence", release);
  // The send blocks until its answer arrives, so it runs on another thread while this one cancels.
  auto answer = std::async(std::launch::async, [&] {
    return harness.send(messages::UnsubscribePresenceRequested{.jid = "a@x"});
  });
  // Waits until the session has the message. Cancelling earlier would not test a request that is
  // already waiting for its reply.
  ASSERT_TRUE(harness.received_at_least(1));
  harness.cancel_requests();
  EXPECT_EQ(answer.get().value(), SimpleResponse::failure("XMPP action was cancelled"));
  // Released after the answer was checked, so that answer can have come from the cancellation
  // alone and not from the session.
  release.notify_one();
}

TEST(RosterCommands, ClassificationIsPublishedWithTheSessionsFlagsOrAllFalse) {
  {
    // The first half has no session, so the flags must come from the defaults. The scope ends this
    // harness before the next one starts.
    CommandHarness harness;
    harness.post(messages::ClassifyEntityRequested{.jid = "room@conf.x"});
    // A posted command has no reply to wait for, so the test polls for the event.
    ASSERT_TRUE(rt::test_support::eventually(
        [&] { return !harness.events().of<events::EntityClassified>().empty(); }));
    const auto published = harness.events().of<events::EntityClassified>()[0];
    EXPECT_EQ(published.jid, "room@conf.x");
    EXPECT_FALSE(published.ok || published.is_muc || published.known);
  }
  // The flags differ from one another, so a value copied into the wrong field would show up.
  ContactsHarness harness({.entity_class = {.ok = true, .is_muc = true, .known = false}});
  harness.post(messages::ClassifyEntityRequested{.jid = "room@conf.x"});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::EntityClassified>().empty(); }));
  const auto published = harness.events().of<events::EntityClassified>()[0];
  EXPECT_TRUE(published.ok && published.is_muc && !published.known);
}

TEST(RosterCommands, PendingRequestsListNewestFirstApprovingOnlyReciprocalOnes) {
  ContactsHarness harness;
  // Set before the request because the listing reads the rows of the actor's current account.
  harness.set_account("pending@x");
  // Each row covers one case: "both" and a set `ask` are reciprocal, "from" is not, the stranger
  // has no roster row, one JID carries a resource, and one request belongs to another account.
  exec(
      "INSERT INTO subscription_requests (account, jid, nick, received_at) VALUES"
      " ('pending@x', 'friend@x', 'Friend', 40), ('pending@x', 'asked@x', NULL, 30),"
      " ('pending@x', 'follower@x', 'F', 20), ('pending@x', 'room@conf.x/nick', NULL, 15),"
      " ('pending@x', 'stranger@x', NULL, 10), ('other@x', 'elsewhere@x', NULL, 50);"
      "INSERT INTO roster (account, jid, subscription, ask) VALUES"
      " ('pending@x', 'friend@x', 'both', 0), ('pending@x', 'asked@x', 'none', 1),"
      " ('pending@x', 'follower@x', 'from', 0)");
  // The order follows `received_at`: 40, 30, 20, 10. The row at 15 drops out because its JID is
  // not bare, and the newest, at 50, because it is another account's. The approved contacts remain
  // listed.
  EXPECT_EQ(harness.send(messages::RequestPendingSubscriptions{}).value(),
            (std::vector<PendingSubscription>{{bare("friend@x"), "Friend"},
                                              {bare("asked@x"), ""},
                                              {bare("follower@x"), "F"},
                                              {bare("stranger@x"), ""}}));
  // The follower and the stranger are listed above but not approved. The approvals arrive in list
  // order, as each is awaited before the next request is looked at.
  EXPECT_EQ(harness.script().received(), (std::vector<std::string>{"ApproveSubscription friend@x",
                                                                   "ApproveSubscription asked@x"}));
}

}  // namespace roster_test
}  // namespace
