/*
 * Exercises what happens to a received stanza before normal routing: the line that describes it
 * for logging, the archive results taken by waiting queries, and the presences of a room being
 * joined. An empty optional from the interception means the stanza was consumed, while a returned
 * element goes on to routing. The archive test calls intercept_mam inside the actor; the join test
 * sends the InterceptInboundStanza message instead. Both run their cases in order against one
 * session, so collectors and counts carry over from case to case, and the expected totals are kept
 * alongside.
 */
#include "tessarin_session/actor/intercept.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rt/oneshot.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor::intercept {
namespace {
namespace intercept_test {

using State = tessarin_core::connection::ConnectionState;
using tessarin_core::connection::ConnectedSession;

// A text that does not parse is recorded as a failure with the text shown, and an empty element is
// returned so that the test carries on without dereferencing an empty result.
xmpp::Element parse_stanza(const std::string& text) {
  auto element = xmpp::Element::parse(text);
  EXPECT_TRUE(element) << text;
  return element ? std::move(*element) : xmpp::Element();
}

TEST(InboundStanzaLine, NeverCarriesWhatTheStanzaSays) {
  struct Case {
    std::string stanza;
    std::string line;
  };
  // Each stanza pairs something private with the fields that may be shown: the body, the IBB data
  // "AAAA" and the status note must all be missing from the expected line. Attributes an IQ
  // payload lacks get a placeholder, so the jingle without an action gives "action=unknown" and
  // the bytestreams query without a sid gives "sid=none".
  const Case kCases[] = {
      {"<message xmlns='jabber:client' id='m1' type='chat'><body>secret words</body>"
       "<origin-id xmlns='urn:xmpp:sid:0' id='o1'/></message>",
       "inbound stanza: kind=message id=m1 type=chat payload=body,origin-id[urn:xmpp:sid:0]"
       " raw=<redacted>"},
      {"<iq xmlns='jabber:client' id='i1' type='set'><data xmlns='http://jabber.org/protocol/ibb'"
       " sid='s1' seq='0'>AAAA</data></iq>",
       "inbound stanza: kind=iq id=i1 payload=data namespace=http://jabber.org/protocol/ibb"
       " sid=s1 raw=<redacted>"},
      {"<iq xmlns='jabber:client' id='i2' type='set'><jingle xmlns='urn:xmpp:jingle:1'"
       " sid='j1'><content name='c'/></jingle></iq>",
       "inbound stanza: kind=iq id=i2 payload=jingle namespace=urn:xmpp:jingle:1 action=unknown"
       " sid=j1 raw=<redacted>"},
      {"<iq xmlns='jabber:client' id='i3' type='set'><query"
       " xmlns='http://jabber.org/protocol/bytestreams'/></iq>",
       "inbound stanza: kind=iq id=i3 payload=query"
       " namespace=http://jabber.org/protocol/bytestreams sid=none raw=<redacted>"},
      {"<presence xmlns='jabber:client' id='p1'><status>away with a note</status></presence>",
       "inbound stanza: kind=presence id= type= payload=status raw=<redacted>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(inbound_stanza_line(parse_stanza(c.stanza)), c.line);
}

// Archive results reach their query only from the query's archive; every result message is
// kept from the live path.
TEST(InterceptMam, ResultsComeOnlyFromTheQueriedArchive) {
  test_support::SessionHarness session;
  auto [tx, rx] = rt::oneshot::channel<ops::MamOutcome>();
  // The lambda is mutable because its captured tx is moved on into the collector; in a const
  // closure that move would not be possible.
  session.on_actor([&, tx = std::move(tx)](XmppActor& actor) mutable {
    // The own bare JID set here is what the sender of an own-archive result is compared with.
    actor.set_state(State{State::Connected{ConnectedSession{
        .bare_jid = "me@x.example", .full_jid = "me@x.example/phone", .sm_stream_id = "s"}}});
    // No archive is named, which stands for the own account; the room's collector below names its
    // room. Only this one has a tx, since only its query is finished in the test.
    actor.conn.insert_mam_collector("q-own",
                                    ops::MamCollector{.tx = std::move(tx), .iq_id = "iq-own"});
    actor.conn.insert_mam_collector(
        "q-room", ops::MamCollector{.iq_id = "iq-room", .archive = "room@muc.example"});
  });
  // An empty `from` leaves the attribute out altogether, the form in which the own server may
  // answer for the account.
  const auto result = [](const std::string& from, const std::string& query, const std::string& id) {
    return "<message xmlns='jabber:client'" + (from.empty() ? "" : " from='" + from + "'") +
           "><result xmlns='urn:xmpp:mam:2' queryid='" + query + "' id='" + id +
           "'><forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client'"
           " from='a@y.example/r' to='me@x.example'><body>old</body></message></forwarded>"
           "</result></message>";
  };
  struct Case {
    std::string stanza;
    const char* query;  // whose results grow; null: none
  };
  // The match is on the exact address: the own bare JID is accepted for q-own but its full JID is
  // not, and the room is accepted for q-room but an occupant is not. At the end q-own holds a1 and
  // a2, and q-room holds a5.
  const Case kCases[] = {
      {result("", "q-own", "a1"), "q-own"},
      {result("me@x.example", "q-own", "a2"), "q-own"},
      {result("mallory@y.example", "q-own", "a3"), nullptr},
      {result("me@x.example/other", "q-own", "a4"), nullptr},
      {result("room@muc.example", "q-room", "a5"), "q-room"},
      {result("room@muc.example/nick", "q-room", "a6"), nullptr},
      {result("room@muc.example", "q-unknown", "a7"), nullptr},
  };
  std::size_t own = 0;
  std::size_t room = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stanza);
    // The conditional yields one of the two counters itself, so the increment raises the expected
    // total that this case should change.
    if (c.query) (std::string(c.query) == "q-own" ? own : room)++;
    const auto [left, counts] = session.on_actor([&](XmppActor& actor) {
      auto kept = intercept_mam(actor, parse_stanza(c.stanza));
      return std::pair(kept.has_value(),
                       std::pair(actor.conn.mam_collector_mut("q-own")->results.size(),
                                 actor.conn.mam_collector_mut("q-room")->results.size()));
    });
    // Refused results are consumed as well, so a forged archive message cannot show up as a live
    // one.
    EXPECT_FALSE(left);
    // Comparing both totals each time also catches a result that landed in the other query's
    // collector.
    EXPECT_EQ(counts, std::pair(own, room));
  }
  // The answer of the own archive's query from elsewhere leaves it waiting; from the server it
  // ends it with the results gathered.
  const std::string fin =
      "<fin xmlns='urn:xmpp:mam:2' complete='true'><set xmlns='http://jabber.org/protocol/rsm'/>"
      "</fin>";
  // The id matches the waiting query but the sender does not, so the answer is handed back.
  EXPECT_TRUE(session.on_actor([&](XmppActor& actor) {
    return intercept_mam(actor, parse_stanza("<iq xmlns='jabber:client' type='result'"
                                             " id='iq-own' from='mallory@y.example'>" +
                                             fin + "</iq>"))
        .has_value();
  }));
  EXPECT_FALSE(session.on_actor([&](XmppActor& actor) {
    return intercept_mam(actor, parse_stanza("<iq xmlns='jabber:client' type='result'"
                                             " id='iq-own'>" +
                                             fin + "</iq>"))
        .has_value();
  }));
  auto outcome = rt::test_support::block_on(session.executor(), rx.receive());
  ASSERT_TRUE(outcome);
  const auto* page = std::get_if<ops::MamOutcome::Page>(&outcome->value);
  ASSERT_NE(page, nullptr);
  // The two are a1 and a2; the refused a3 and a4 never reached the page.
  EXPECT_EQ(page->results.size(), 2u);
}

// A joining room's presences are counted under its bare JID; an error presence from the room
// itself fails the join and still goes on to routing, one from an occupant fails nothing.
TEST(JoinPresence, CountsAndReportsTheRoomsRefusals) {
  using Kind = tessarin_proto::events::MucJoinFailureKind;
  test_support::SessionHarness session;
  session.on_actor([](XmppActor& actor) { actor.muc.add_pending_flow("club@muc.example"); });
  const auto error_presence = [](const std::string& from, const std::string& error) {
    return "<presence xmlns='jabber:client' type='error' from='" + from + "'>" + error +
           "</presence>";
  };
  const std::string conflict =
      "<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
  const std::string registration =
      "<error type='auth'><registration-required xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "</error>";
  const std::string busy =
      "<error type='wait'><resource-constraint xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "</error>";
  struct Case {
    std::string stanza;
    std::string reason;  // empty: no event
    Kind kind = Kind::Transient;
  };
  // The error condition decides both the text and the kind: conflict gives NickConflict,
  // registration-required gives Denied and resource-constraint gives Transient. An error without a
  // condition falls back to a general text and Transient.
  const Case kCases[] = {
      {error_presence("club@muc.example", conflict), "join rejected: Conflict", Kind::NickConflict},
      {error_presence("club@muc.example", registration), "join rejected: RegistrationRequired",
       Kind::Denied},
      {error_presence("club@muc.example", busy), "join rejected: ResourceConstraint",
       Kind::Transient},
      {error_presence("club@muc.example", ""), "join rejected by the room", Kind::Transient},
      {error_presence("club@muc.example/nick", conflict), ""},
      {error_presence("other@muc.example", conflict), ""},
      {"<presence xmlns='jabber:client' from='club@muc.example/someone'/>", ""},
  };
  std::size_t failures = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stanza);
    auto left = session.send(messages::InterceptInboundStanza{parse_stanza(c.stanza)});
    // The outer value shows that the message was answered, the inner one that the stanza was
    // handed back.
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->has_value());
    if (c.reason.empty()) continue;
    ++failures;
    // The event may be recorded after the reply, so the test waits until the running total is
    // reached; the newest event then belongs to this case.
    ASSERT_TRUE(session.wait_for_events([&](const test_support::EventRecord& r) {
      return r.of<tessarin_proto::events::MucJoinFailed>().size() >= failures;
    }));
    const auto failed = session.events().of<tessarin_proto::events::MucJoinFailed>().back();
    EXPECT_EQ(failed.chat_id, "club@muc.example");
    EXPECT_EQ(failed.name, "club@muc.example");
    EXPECT_EQ(failed.message, c.reason);
    EXPECT_EQ(failed.failure, c.kind);
  }
  // Six of the seven cases count: the four errors from the room, the occupant's error and the
  // occupant's ordinary presence.
  EXPECT_EQ(session.on_actor([](XmppActor& actor) { return actor.muc.join_presence_counts(); }),
            (std::unordered_map<std::string, std::uint32_t>{{"club@muc.example", 6}}));
  // Cases without a reason skip the wait above, so an event wrongly raised by one of them shows
  // here as more than four.
  EXPECT_EQ(session.events().of<tessarin_proto::events::MucJoinFailed>().size(), failures);
}

}  // namespace intercept_test
}  // namespace
}  // namespace tessarin_session::actor::intercept
