/*
 * Feeds whole stanzas as XML text through route_classified_message and checks the outcome each one
 * leaves. Tests build tables of cases from three stanza builders (a peer's message, an own
 * message, a room message) and three shared contexts (live, sent carbon, archive), and run()
 * classifies and checks them one by one. Many cases carry a body next to the element under test,
 * which shows whether the element claimed the message or let it go on to be stored. Where a
 * refusal is expected to be logged, the test reads the log capture after the run.
 */
#include "tessarin_proto/engine/inbound/message_classify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/events.hpp"

namespace {
namespace message_classify_test {

namespace models = tessarin_core::models;
namespace events = tessarin_proto::events;
using namespace tessarin_proto::engine::inbound;
using namespace tessarin_proto::engine::inbound::message;
using tessarin_core::enums::ReadReceipt;
using test_support::events_of;
using test_support::stanza;
using Kind = models::MucWaitPolicyViolation::Kind;

constexpr std::string_view kMe = "juliet@capulet.example";
// Group cases compare chat ids with this bare JID, since the nick is cut off before a chat is
// named.
constexpr std::string_view kRoom = "coven@chat.shakespeare.example";

// Fields not named here keep their defaults, so the chat of a receipt is derived from the stanza's
// own addresses and the sender has not been looked up as a group chat.
MessageRouteContext context(MessageProvenance provenance = MessageProvenance::LiveDirect,
                            bool archive = false) {
  return {.own_bare_jid = std::string(kMe),
          .own_room_nick = "juliet",
          .provenance = provenance,
          .from_archive = archive};
}
// The only one of the three contexts in which session negotiation is asked for, since that case
// needs LiveDirect.
const MessageRouteContext kLive = context();
// Goes with own_chat(), whose sender is the own account, so the chat has to come from the
// addressee.
const MessageRouteContext kSentCarbon = context(MessageProvenance::CarbonSent);
// Both the provenance and the archive flag are set; the flag is what makes the classifier look for
// tombstones.
const MessageRouteContext kArchive = context(MessageProvenance::Mam, true);

// A one-to-one message from Romeo's phone.
std::string chat(std::string_view inner, std::string_view attrs = "") {
  return "<message from='romeo@montague.example/phone' to='juliet@capulet.example/balcony' "
         "type='chat' id='c1' " +
         std::string(attrs) + ">" + std::string(inner) + "</message>";
}
// A one-to-one message the own account sent from another client, as a sent carbon holds it.
std::string own_chat(std::string_view inner) {
  return "<message from='juliet@capulet.example/desktop' to='romeo@montague.example/phone' "
         "type='chat' id='o1'>" +
         std::string(inner) + "</message>";
}
// A room message; `from` is the room, a slash and the nick (the room alone when empty).
std::string group(std::string_view nick, std::string_view inner,
                  std::string_view type = "groupchat") {
  // With an empty nick the sender is the bare room JID, which stands for the room itself; with a
  // nick it is an occupant. Several cases differ in nothing but this.
  std::string from(kRoom);
  if (!nick.empty()) from += "/" + std::string(nick);
  return "<message from='" + from + "' to='juliet@capulet.example/balcony' type='" +
         std::string(type) + "' id='g1'>" + std::string(inner) + "</message>";
}

// Placed inside a stanza from romeo in the room, this is expected to give kOccupantRef.
constexpr std::string_view kOccupant = "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='occ-1'/>";

// One row of a table: the stanza, the context it is classified in and the check of its outcome.
struct Case {
  const char* name;
  std::string stanza;
  MessageRouteContext context;
  // Takes a lambda as well as a plain function such as expect_empty.
  std::function<void(const InboundOutcome&)> check;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the case name to each failure message, as the checks are shared and their line alone
    // would not tell which case failed.
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside a check returns from that check alone, so the remaining cases still
    // run.
    c.check(route_classified_message(stanza(c.stanza), c.context));
  }
}

// Stronger than checking for no events: the message was dropped, or claimed without effect, and
// left no record of any kind.
void expect_empty(const InboundOutcome& o) {
  EXPECT_TRUE(o.empty());
}

// The one stored message of the outcome.
models::XmppMessage stored(const InboundOutcome& o) {
  auto received = events_of<events::MessageReceived>(o);
  EXPECT_EQ(received.size(), 1u);
  // at(0) checks the range, so an outcome without a stored message ends in an exception instead of
  // a read past the end.
  return received.at(0).message;
}

// The expected record holds the room, the nick, the occupant id and a last field that stays unset
// in these cases.
const OccupantIdentifierRef kOccupantRef{std::string(kRoom), "romeo", "occ-1", std::nullopt};

// GoogleTest builds a new fixture for each test, so the member below is set up before each test
// body and torn down after it.
class ClassifyMessage : public ::testing::Test {
 protected:
  tessarin_proto::test_support::Isolated isolated;
};

// Varies the rejected content, the sender and the error type one at a time; the message id stays
// e1 throughout the policy cases.
TEST_F(ClassifyMessage, ErrorsOnlyReportARoomsWaitPolicy) {
  const std::string policy =
      "<error type='wait'><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "TEXT</error>";
  auto error_with = [&](std::string_view from, std::string_view inner, std::string_view text = "",
                        std::string_view type = "wait") {
    std::string e = policy;
    // TEXT is replaced even when text is empty, which leaves an error element without text and
    // brings out the default wording.
    e.replace(e.find("TEXT"), 4, text);
    // find returns the first match, and type='wait' stands at the very start, so text inserted
    // before cannot be hit by mistake.
    e.replace(e.find("wait"), 4, type);
    return "<message from='" + std::string(from) + "' type='error' id='e1'>" + std::string(inner) +
           e + "</message>";
  };
  const std::string text = "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Slow down</text>";
  auto violation = [](Kind kind, std::string text) {
    // Captures by value, since the returned check outlives this call.
    return [kind, text](const InboundOutcome& o) {
      ASSERT_EQ(o.muc_wait_policy_violations.size(), 1u);
      const auto& v = o.muc_wait_policy_violations.front();
      EXPECT_EQ(v.room.str(), kRoom);
      EXPECT_EQ(v.message_id, "e1");
      EXPECT_EQ(v.text, text);
      EXPECT_EQ(v.kind, kind);
      // The rejected body comes back in the error message and must not be stored as if it were
      // new.
      EXPECT_TRUE(o.events.empty());
    };
  };
  // A sender with a nick is not the room, so the same error from this JID has to yield nothing.
  const std::string occupant = std::string(kRoom) + "/romeo";
  run({
      {"body, with the error's text", error_with(kRoom, "<body>hi</body>", text), kLive,
       violation(Kind::Body, "Slow down")},
      {"chat state, default text",
       error_with(kRoom, "<composing xmlns='http://jabber.org/protocol/chatstates'/>"), kLive,
       violation(Kind::ChatState, "The room rejected a stanza. Please try again later.")},
      {"other payload", error_with(kRoom, "<reactions xmlns='urn:xmpp:reactions:0' id='x'/>"),
       kLive, violation(Kind::OtherPayload, "The room rejected a stanza. Please try again later.")},
      {"nothing but an origin id", error_with(kRoom, "<origin-id xmlns='urn:xmpp:sid:0' id='or'/>"),
       kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.muc_wait_policy_violations.size(), 1u);
         // The origin id does not count as payload, yet its value is still reported, as the next
         // line checks.
         EXPECT_EQ(o.muc_wait_policy_violations[0].kind, Kind::Nothing);
         EXPECT_EQ(o.muc_wait_policy_violations[0].origin_id, "or");
       }},
      {"from an occupant", error_with(occupant, "<body>hi</body>"), kLive, expect_empty},
      {"type modify", error_with(kRoom, "<body>hi</body>", "", "modify"), kLive, expect_empty},
      {"an error message with a body is never stored",
       "<message from='romeo@montague.example/phone' type='error'><body>bounced</body></message>",
       kLive, expect_empty},
  });
}

// Receipts are asked for before markers, and both before reactions and new messages; the cases
// cover peer, occupant and own senders for them.
TEST_F(ClassifyMessage, ReceiptsAndMarkers) {
  const std::string displayed = "<displayed xmlns='urn:xmpp:chat-markers:0' id='m7'/>";
  // Same element name as a delivery receipt but another namespace: this one is a chat marker and
  // leads to read_markers, not to receipts.
  const std::string received = "<received xmlns='urn:xmpp:chat-markers:0' id='m7'/>";
  run({
      {"a receipt with an id claims even a message with a body",
       chat("<body>ok</body><received xmlns='urn:xmpp:receipts' id='m1'/>"), kLive,
       [](const InboundOutcome& o) {
         EXPECT_EQ(o.receipts, (std::vector<ReceiptRef>{{"m1", "romeo@montague.example"}}));
         // The body "ok" next to the receipt is not stored, because the receipt case returns
         // first.
         EXPECT_TRUE(o.events.empty());
         EXPECT_TRUE(o.replies.empty());
       }},
      {"a receipt without id does not",
       chat("<body>ok</body><received xmlns='urn:xmpp:receipts'/>"), kLive,
       [](const InboundOutcome& o) {
         // Without an id there is nothing to acknowledge, so the message goes on through the cases
         // and is stored with its body.
         EXPECT_TRUE(o.receipts.empty());
         EXPECT_EQ(stored(o).text, "ok");
       }},
      {"a sent carbon of a receipt is taken the same way",
       own_chat("<received xmlns='urn:xmpp:receipts' id='m2'/>"), kSentCarbon,
       [](const InboundOutcome& o) {
         // The sender is the own account here, so the chat is taken from the addressee, again
         // without its resource.
         EXPECT_EQ(o.receipts, (std::vector<ReceiptRef>{{"m2", "romeo@montague.example"}}));
       }},
      {"a peer's displayed marker", chat(displayed), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.read_markers.size(), 1u);
         // A contact is named by bare JID; the second value equals the part before the @.
         EXPECT_EQ(o.read_markers[0],
                   (ReadMarkerRef{Reader::contact("romeo@montague.example", "romeo"),
                                  ReadReceipt::Read, "romeo@montague.example", "m7"}));
         // A peer's marker tells how far the peer has read and must not move the own read
         // position.
         EXPECT_TRUE(o.displayed_boundaries.empty());
       }},
      {"a peer's received marker", chat(received), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.read_markers.size(), 1u);
         // Received means Delivered where displayed means Read; both come from the same marker
         // case.
         EXPECT_EQ(o.read_markers[0].receipt, ReadReceipt::Delivered);
       }},
      {"an occupant's marker names the occupant",
       group("romeo", displayed + std::string(kOccupant)), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.read_markers.size(), 1u);
         // In a room the reader is the nick with the occupant id, not a JID.
         EXPECT_EQ(o.read_markers[0].reader, Reader::occupant("romeo", "occ-1"));
         EXPECT_EQ(o.read_markers[0].chat_id, kRoom);
         // The identifier is added next to the read marker, not in place of it.
         EXPECT_EQ(o.occupant_identifiers, std::vector{kOccupantRef});
       }},
      {"an own displayed marker moves the own read position", own_chat(displayed), kSentCarbon,
       [](const InboundOutcome& o) {
         // The own account read up to m7, so the chat is the other side, the addressee.
         EXPECT_EQ(o.displayed_boundaries,
                   (std::vector<DisplayedBoundaryRef>{{"romeo@montague.example", "m7"}}));
         // An own marker says nothing about another reader. An own received marker, in the last
         // case, leaves neither record.
         EXPECT_TRUE(o.read_markers.empty());
       }},
      {"an own displayed marker reflected by the room", group("juliet", displayed), kLive,
       [](const InboundOutcome& o) {
         // The nick equals own_room_nick of the context, which is how a marker sent back by the
         // room is known to be the user's own.
         EXPECT_EQ(o.displayed_boundaries,
                   (std::vector<DisplayedBoundaryRef>{{std::string(kRoom), "m7"}}));
       }},
      {"an own received marker is not claimed", own_chat(received), kSentCarbon, expect_empty},
  });
}

// Covers who is recorded as reactor in a room, in a one-to-one chat and for an own copy, and when
// a reactions element does not claim the message.
TEST_F(ClassifyMessage, Reactions) {
  run({
      {"an occupant's reaction; its body is never stored",
       group("romeo",
             "<body>\xF0\x9F\x91\x8D</body><reactions xmlns='urn:xmpp:reactions:0' id='s9'>"
             "<reaction>\xF0\x9F\x91\x8D</reaction><reaction>\xF0\x9F\x90\xA2</reaction>"
             "</reactions>" +
                 std::string(kOccupant)),
       kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.reactions.size(), 1u);
         const auto& r = o.reactions[0];
         EXPECT_EQ(r.reader, Reader::occupant("romeo", "occ-1"));
         // In a room the reactor is the nick alone; the room is kept apart in chat_id.
         EXPECT_EQ(r.reactor, "romeo");
         EXPECT_EQ(r.occupant_id, "occ-1");
         EXPECT_EQ(r.chat_id, kRoom);
         EXPECT_EQ(r.target_id, "s9");
         // Both emojis are kept in the order of the stanza.
         EXPECT_EQ(r.emojis, (std::vector<std::string>{"\xF0\x9F\x91\x8D", "\xF0\x9F\x90\xA2"}));
         EXPECT_FALSE(r.is_outgoing);
         // The body repeats the first emoji; had the message been stored too, the reaction would
         // show up a second time as text.
         EXPECT_TRUE(o.events.empty());
         EXPECT_EQ(o.occupant_identifiers, std::vector{kOccupantRef});
       }},
      {"no reaction children clears the set",
       chat("<reactions xmlns='urn:xmpp:reactions:0' id='c0'/>"), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.reactions.size(), 1u);
         // An element with a target but no reaction is still claimed: the empty list is what tells
         // that earlier reactions are gone.
         EXPECT_TRUE(o.reactions[0].emojis.empty());
         EXPECT_EQ(o.reactions[0].reader, Reader::contact("romeo@montague.example", "romeo"));
       }},
      {"an own reaction from another client",
       own_chat("<reactions xmlns='urn:xmpp:reactions:0' id='c0'><reaction>x</reaction>"
                "</reactions>"),
       kSentCarbon,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.reactions.size(), 1u);
         EXPECT_EQ(o.reactions[0].reactor, kMe);
         // An own reaction has no reader, and is_outgoing below marks it as the user's own.
         EXPECT_EQ(o.reactions[0].reader, std::nullopt);
         EXPECT_TRUE(o.reactions[0].is_outgoing);
         EXPECT_EQ(o.reactions[0].chat_id, "romeo@montague.example");
       }},
      {"reactions without a target id are not claimed",
       chat("<body>hi</body><reactions xmlns='urn:xmpp:reactions:0'/>"), kLive,
       [](const InboundOutcome& o) { EXPECT_EQ(stored(o).text, "hi"); }},
  });
}

// The same moderation element is sent by different senders, in different message types and
// contexts, to show when its moderator is believed and when it counts as a plain retraction.
TEST_F(ClassifyMessage, RetractionsAndModeration) {
  auto& log = base::log::LogCapture::instance();
  // Carries both a by attribute and an occupant id; the expected moderator is by. A later case
  // without by falls back to the occupant id.
  const std::string moderated_v1 =
      "<retract xmlns='urn:xmpp:message-retract:1' id='s5'>"
      "<moderated xmlns='urn:xmpp:message-moderate:1' by='coven@chat.shakespeare.example/owner'>"
      "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='mod-1'/></moderated>"
      "<reason>Spam</reason></retract>";
  // The values stand for the chat, who retracted, the target id, the moderator, the reason, a
  // field that is empty in all cases here, and whether the retraction is the user's own.
  auto retraction = [](RetractionRef expected) {
    return [expected](const InboundOutcome& o) {
      EXPECT_EQ(o.retractions, std::vector{expected});
      EXPECT_TRUE(o.events.empty());
    };
  };
  // A live message whose sender's chat row was read.
  auto stored_as = [](bool is_group) {
    auto live = kLive;
    // With true, a moderation from the bare room JID names its moderator. With false, or with the
    // field left as kLive has it, the same stanza counts as the sender's own retraction.
    live.sender_is_group = is_group;
    return live;
  };
  // Marks where this test's log lines begin, so that the count further down takes in no earlier
  // ones.
  const auto before = log.size();
  // A moderation is accepted here from a bare JID, in a groupchat message, by a stored group chat.
  // Where one of these fails, target s5 and reason Spam are kept and the moderator is left empty.
  run({
      {"version 1",
       chat("<retract xmlns='urn:xmpp:message-retract:1' id='c0'/><body>/me retracted</body>"),
       kLive,
       retraction({"romeo@montague.example", "romeo@montague.example", "c0", "", "", "", false})},
      {"version 0", chat("<retract xmlns='urn:xmpp:message-retract:0' id='c0'/>"), kLive,
       retraction({"romeo@montague.example", "romeo@montague.example", "c0", "", "", "", false})},
      {"an own retraction from another client",
       own_chat("<retract xmlns='urn:xmpp:message-retract:1' id='c0'/>"), kSentCarbon,
       retraction({"romeo@montague.example", std::string(kMe), "c0", "", "", "", true})},
      {"a moderation by a stored group chat", group("", moderated_v1), stored_as(true),
       retraction({std::string(kRoom), std::string(kRoom), "s5",
                   "coven@chat.shakespeare.example/owner", "Spam", "", false})},
      {"a moderation whose sender was not looked up is its sender's own retraction",
       group("", moderated_v1), kLive,
       retraction({std::string(kRoom), std::string(kRoom), "s5", "", "Spam", "", false})},
      {"so is one in an archive page", group("", moderated_v1), kArchive,
       retraction({std::string(kRoom), std::string(kRoom), "s5", "", "Spam", "", false})},
      {"a moderation from a bare JID that is no stored group chat is its sender's own retraction",
       "<message from='romeo@montague.example' to='juliet@capulet.example/balcony' "
       "type='groupchat' id='g2'>" +
           moderated_v1 + "</message>",
       stored_as(false),
       retraction(
           {"romeo@montague.example", "romeo@montague.example", "s5", "", "Spam", "", false})},
      {"a moderation claimed by an occupant is its own retraction", group("mallory", moderated_v1),
       kLive, retraction({std::string(kRoom), "mallory", "s5", "", "Spam", "", false})},
      {"a moderation claimed outside a groupchat message is its sender's own retraction",
       "<message from='romeo@montague.example' to='juliet@capulet.example/balcony' type='chat' "
       "id='c2'>" +
           moderated_v1 + "</message>",
       kLive,
       retraction(
           {"romeo@montague.example", "romeo@montague.example", "s5", "", "Spam", "", false})},
      {"a moderation without by names the moderator's occupant id",
       group("",
             "<moderated xmlns='urn:xmpp:message-moderate:0' id='s6'>"
             "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='mod-1'/>"
             "<retract xmlns='urn:xmpp:message-retract:0'/><reason>Off topic</reason>"
             "</moderated>"),
       stored_as(true),
       retraction({std::string(kRoom), std::string(kRoom), "s6", "mod-1", "Off topic", "", false})},
      {"the fastening form",
       group("",
             "<apply-to xmlns='urn:xmpp:fasten:0' id='s7'><moderated "
             "xmlns='urn:xmpp:message-moderate:0' by='coven@chat.shakespeare.example/owner'>"
             "<retract xmlns='urn:xmpp:message-retract:0'/></moderated></apply-to>"),
       stored_as(true),
       retraction({std::string(kRoom), std::string(kRoom), "s7",
                   "coven@chat.shakespeare.example/owner", "", "", false})},
      {"a fastening without retraction is no retraction",
       chat("<apply-to xmlns='urn:xmpp:fasten:0' id='s7'/><body>hi</body>"), kLive,
       [](const InboundOutcome& o) {
         // The fastening element alone has a target but no retraction inside, so it does not claim
         // the message and the body is stored.
         EXPECT_TRUE(o.retractions.empty());
         EXPECT_EQ(stored(o).text, "hi");
       }},
  });
  auto lines = log.lines_since(before);
  // One case has an occupant as sender, and it must log its refusal exactly once.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.find(
                                               "ignoring moderation claim on retraction: "
                                               "coven@chat.shakespeare.example/mallory is an "
                                               "occupant JID, not the room itself") !=
                                           std::string::npos;
                                  }),
            1);
  // Each ground for refusal has its own wording: an occupant as sender, a message outside
  // groupchat, and a sender that is no stored group chat.
  EXPECT_TRUE(log.contains(
      "ignoring moderation claim on retraction: romeo@montague.example sent it outside a "
      "groupchat message"));
  EXPECT_TRUE(log.contains(
      "ignoring moderation claim on retraction: romeo@montague.example is not a stored group "
      "chat"));
  // Both the live and the archived case from the room can lead to this line, so its presence is
  // checked and not its number.
  EXPECT_TRUE(log.contains(
      "ignoring moderation claim on retraction: coven@chat.shakespeare.example is not a stored "
      "group chat"));
}

TEST_F(ClassifyMessage, FastenedRetractionPreferredOnlyWhenSet) {
  // Two retractions in one message with different targets, so the recorded target tells which form
  // was used: A for the direct one, B for the fastened one.
  const auto both = chat(
      "<retract xmlns='urn:xmpp:message-retract:1' id='A'/>"
      "<apply-to xmlns='urn:xmpp:fasten:0' id='B'><retract xmlns='urn:xmpp:message-retract:0'/>"
      "</apply-to>");
  // Classifies the stanza anew on each call and so follows the setting as it is at that moment. An
  // empty result means no retraction was found.
  auto target = [&] {
    auto o = route_classified_message(stanza(both), kLive);
    return o.retractions.empty() ? std::string() : o.retractions[0].target_id;
  };
  EXPECT_EQ(target(), "A");
  // Changes a setting that the classifier reads by itself; it is not part of the context passed
  // in.
  tessarin_core::settings::set_prefer_fastening(true);
  EXPECT_EQ(target(), "B");
}

// A tombstone stands where the retracted message was, so one stanza has to give both a stored
// message and its retraction.
TEST_F(ClassifyMessage, ArchivedTombstones) {
  // Has no body on purpose: a message has to be built from it all the same when it comes from the
  // archive. The last case sends it live, where it leaves nothing.
  const std::string tombstone =
      "<retracted xmlns='urn:xmpp:message-retract:1' stamp='2025-01-01T00:00:00Z'>"
      "<moderated xmlns='urn:xmpp:message-moderate:1' by='coven@chat.shakespeare.example/owner'/>"
      "<reason>Spam</reason></retracted><stanza-id xmlns='urn:xmpp:sid:0' id='s8' "
      "by='coven@chat.shakespeare.example'/>";
  run({
      {"a tombstone without body is built and retracted",
       group("romeo", tombstone + std::string(kOccupant)), kArchive,
       [](const InboundOutcome& o) {
         auto m = stored(o);
         EXPECT_EQ(m.id, "g1");
         // Taken from the stanza-id element whose by is the room, while the id above is the
         // stanza's own.
         EXPECT_EQ(m.stanza_id, "s8");
         EXPECT_TRUE(m.is_from_archive);
         // The target is g1, the id of the message just stored, and not the archive's s8; with
         // that the retraction meets the message in the same outcome.
         EXPECT_EQ(o.retractions,
                   (std::vector<RetractionRef>{{std::string(kRoom), "romeo", "g1",
                                                "coven@chat.shakespeare.example/owner", "Spam", "",
                                                false}}));
         // The identifier belongs to the occupant who wrote the message, not to the moderator.
         EXPECT_EQ(o.occupant_identifiers, std::vector{kOccupantRef});
       }},
      {"the older moderation form",
       group("romeo",
             "<moderated xmlns='urn:xmpp:message-moderate:0' by='coven@chat.shakespeare.example'>"
             "<retracted xmlns='urn:xmpp:message-retract:0'/>"
             "<reason xmlns='urn:xmpp:message-moderate:0'>Rude</reason></moderated>"),
       kArchive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.retractions.size(), 1u);
         // The older form wraps the retracted element instead of standing inside it, and by is the
         // room itself here, without a nick.
         EXPECT_EQ(o.retractions[0].moderator, "coven@chat.shakespeare.example");
         EXPECT_EQ(o.retractions[0].reason, "Rude");
       }},
      {"a live tombstone is not one", group("romeo", tombstone), kLive, expect_empty},
  });
}

// The body of such a message is the translated text, and the fastening says which earlier message
// it belongs to.
TEST_F(ClassifyMessage, FastenedTranslations) {
  // Needs the body beside it: the external element refers to the body by name, and the translation
  // element carries only languages and engine.
  const std::string fastened =
      "<apply-to xmlns='urn:xmpp:fasten:0' id='c0'><x xmlns='urn:xmpp:langtrans'>"
      "<translation destination_lang='de' source_lang='en' engine='deepl'/></x>"
      "<external xmlns='urn:xmpp:fasten:0' name='body'/></apply-to>";
  run({
      {"attached to its target", chat("<body>Guten Morgen</body>" + fastened), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.translation_attachments.size(), 1u);
         const auto& t = o.translation_attachments[0];
         EXPECT_EQ(t.chat_id, "romeo@montague.example");
         EXPECT_EQ(t.sender, "romeo@montague.example");
         // The id of the apply-to element, not the c1 of the stanza that brought the translation.
         EXPECT_EQ(t.target_id, "c0");
         // In order: target language, translated text, source language, engine, and a flag that is
         // false here.
         EXPECT_EQ(t.translation,
                   (models::MessageTranslation{"de", "Guten Morgen", "en", "deepl", false}));
         // The translated text is recorded once, as an attachment, and not as a message as well.
         EXPECT_TRUE(o.events.empty());
       }},
      {"an empty body claims the message and yields nothing", chat(fastened), kLive, expect_empty},
  });
}

// These four kinds share one table because they come one after another in the classifier and leave
// the occupant identifier out.
TEST_F(ClassifyMessage, InvitationsPositionsAndLiveLocations) {
  auto& log = base::log::LogCapture::instance();
  const auto before = log.size();
  run({
      {"a direct invitation",
       chat("<x xmlns='jabber:x:conference' jid='coven@chat.shakespeare.example' reason='Join'/>"
            "<body>come</body>"),
       kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.direct_invites.size(), 1u);
         EXPECT_EQ(o.direct_invites[0].room.str(), kRoom);
         // The inviter is the bare JID of the sender, without /phone.
         EXPECT_EQ(o.direct_invites[0].inviter, "romeo@montague.example");
         EXPECT_EQ(o.direct_invites[0].reason, "Join");
         // The body "come" is not stored, because a valid invitation claims the whole message.
         EXPECT_TRUE(o.events.empty());
       }},
      {"an invitation to a full JID is dropped and the body stored",
       chat("<x xmlns='jabber:x:conference' jid='coven@chat.shakespeare.example/x'/>"
            "<body>come</body>"),
       kLive,
       [](const InboundOutcome& o) {
         // A resource after the room makes the JID unusable as a bare JID, so nothing claims the
         // message and its body survives as a normal message.
         EXPECT_TRUE(o.direct_invites.empty());
         EXPECT_EQ(stored(o).text, "come");
       }},
      {"the own displayed position from another own client",
       "<message from='juliet@capulet.example'><displayed xmlns='urn:xmpp:mds:displayed:0'>"
       "<stanza-id xmlns='urn:xmpp:sid:0' id='s3' by='romeo@montague.example'/></displayed>"
       "</message>",
       kLive,
       [](const InboundOutcome& o) {
         // The by of the stanza id names the chat and its id the position read there. The same
         // element from romeo, in the next case, leaves nothing.
         EXPECT_EQ(o.mds_updates, (std::vector<tessarin_proto::engine::markers::MdsRef>{
                                      {"romeo@montague.example", "s3"}}));
       }},
      {"a displayed position from another account",
       chat("<displayed xmlns='urn:xmpp:mds:displayed:0'><stanza-id xmlns='urn:xmpp:sid:0' "
            "id='s3' by='romeo@montague.example'/></displayed>"),
       kLive, expect_empty},
      {"a live-location update sent by another own client",
       own_chat("<live-location-update xmlns='urn:xmpp:live-location:0' id='L1' lat='48.2' "
                "lon='16.37'/>"),
       kSentCarbon,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.live_location_updates.size(), 1u);
         const auto& u = o.live_location_updates[0];
         // Both addresses are swapped for an own copy: the chat is the addressee and the sender
         // the own bare JID.
         EXPECT_EQ(u.chat_id, "romeo@montague.example");
         EXPECT_EQ(u.sender, kMe);
         EXPECT_EQ(u.session_id, "L1");
         // An exact comparison works here because the attribute text 48.2 and the literal 48.2 are
         // expected to read as the same double.
         EXPECT_EQ(std::get<LiveLocationUpdateRef::Update>(u.kind).latitude, 48.2);
       }},
      {"a live-location stop in a room",
       group("romeo", "<live-location-stop xmlns='urn:xmpp:live-location:0' id='L2'/>"), kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.live_location_updates.size(), 1u);
         // The full occupant JID, unlike reactions and markers, which name an occupant by nick.
         EXPECT_EQ(o.live_location_updates[0].sender, std::string(kRoom) + "/romeo");
         EXPECT_TRUE(
             std::holds_alternative<LiveLocationUpdateRef::Stop>(o.live_location_updates[0].kind));
       }},
  });
  // The refusal is logged while the room JID is parsed, before the message goes on to be stored.
  EXPECT_TRUE(log.contains("dropping malformed jid \"coven@chat.shakespeare.example/x\""));
  (void)before;
}

// Shows the three possible answers of the event case: claimed with a record, claimed without
// effect, and not claimed.
TEST_F(ClassifyMessage, PubSubEventsBeforeRoomStatements) {
  // In the second case the event comes from a contact: the bookmarks are ignored, yet the body is
  // not stored either. In the third a purge is left to later cases, and its body is stored.
  run({
      {"bookmarks from the own account",
       "<message from='juliet@capulet.example'><event "
       "xmlns='http://jabber.org/protocol/pubsub#event'><items node='urn:xmpp:bookmarks:1'>"
       "<item id='coven@chat.shakespeare.example'><conference xmlns='urn:xmpp:bookmarks:1' "
       "name='Coven' autojoin='true'><nick>juliet</nick></conference></item></items></event>"
       "</message>",
       kLive,
       [](const InboundOutcome& o) {
         ASSERT_EQ(o.bookmarks.size(), 1u);
         // The room is the id of the published item; the conference element inside holds just
         // name, autojoin and nick.
         EXPECT_EQ(o.bookmarks[0].room_jid, kRoom);
       }},
      {"bookmarks from a contact are consumed without effect",
       "<message from='romeo@montague.example'><event "
       "xmlns='http://jabber.org/protocol/pubsub#event'><items node='urn:xmpp:bookmarks:1'>"
       "<item id='coven@chat.shakespeare.example'><conference xmlns='urn:xmpp:bookmarks:1'/>"
       "</item></items></event><body>not stored</body></message>",
       kLive, expect_empty},
      {"a purge is not claimed",
       "<message from='romeo@montague.example' type='chat'><event "
       "xmlns='http://jabber.org/protocol/pubsub#event'><purge node='x'/></event>"
       "<body>stored</body></message>",
       kLive, [](const InboundOutcome& o) { EXPECT_EQ(stored(o).text, "stored"); }},
  });
}

// A subject is accepted from the room and from an occupant, a configuration change from the room
// alone.
TEST_F(ClassifyMessage, RoomSubjectsAndConfiguration) {
  auto& log = base::log::LogCapture::instance();
  // The chat is the bare room JID even when an occupant relays the subject, and the text is
  // expected trimmed: " Hex " gives "Hex".
  auto subject = [](std::string text) {
    return [text](const InboundOutcome& o) {
      auto updates = events_of<events::MucSubjectUpdated>(o);
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].chat_id, kRoom);
      EXPECT_EQ(updates[0].subject, text);
    };
  };
  // The argument is what the status codes said about anonymity, or nullopt when they said nothing
  // about it.
  auto config = [](std::optional<bool> non_anonymous) {
    return [non_anonymous](const InboundOutcome& o) {
      // A configuration change leaves two records, one for the change and one for the room's
      // avatar with its second field unset.
      EXPECT_EQ(o.room_avatars, (std::vector<RoomAvatarRef>{{std::string(kRoom), std::nullopt}}));
      EXPECT_EQ(o.muc_config_changes,
                (std::vector<MucConfigChange>{{std::string(kRoom), non_anonymous}}));
    };
  };
  // Keeps the codes in the order given, which matters because two cases differ only in that order.
  auto statuses = [](std::initializer_list<int> codes) {
    std::string x = "<x xmlns='http://jabber.org/protocol/muc#user'>";
    for (int code : codes) x += "<status code='" + std::to_string(code) + "'/>";
    return x + "</x>";
  };
  const auto before = log.size();
  // Code 173 gives false and 172 gives true, and the later one wins: 172 then 173 is false, 173
  // then 172 is true. 104 alone is a change without a value, and 110 alone is no change.
  run({
      {"a subject from the room", group("", "<subject>Witchcraft</subject>"), kLive,
       subject("Witchcraft")},
      {"white space clears it", group("", "<subject>  </subject>"), kLive, subject("")},
      {"relayed by an occupant, for its room", group("romeo", "<subject> Hex </subject>"), kLive,
       subject("Hex")},
      {"with a body it is a message", group("romeo", "<subject>S</subject><body>hi</body>"), kLive,
       [](const InboundOutcome& o) {
         // A body next to the subject makes it an ordinary message, which is stored with the body
         // as its text.
         EXPECT_TRUE(events_of<events::MucSubjectUpdated>(o).empty());
         EXPECT_EQ(stored(o).text, "hi");
       }},
      {"with an image it is not a subject",
       group("romeo",
             "<subject>S</subject><x xmlns='jabber:x:oob'><url>https://example.org/a.jpg</url>"
             "</x>"),
       kLive,
       [](const InboundOutcome& o) {
         // An attached link rules out a subject change just as a body does.
         EXPECT_TRUE(events_of<events::MucSubjectUpdated>(o).empty());
       }},
      {"104 and 173", group("", statuses({104, 173})), kLive, config(false)},
      {"172 then 173", group("", statuses({172, 173})), kLive, config(false)},
      {"173 then 172", group("", statuses({173, 172})), kLive, config(true)},
      {"104 alone", group("", statuses({104})), kLive, config(std::nullopt)},
      {"110 only", group("", statuses({110})), kLive, expect_empty},
      {"from an occupant", group("mallory", statuses({104})), kLive, expect_empty},
  });
  // The occupant mallory is the one sender refused for a configuration change, and the refusal is
  // logged once.
  EXPECT_EQ(std::ranges::count_if(log.lines_since(before),
                                  [](const std::string& l) {
                                    return l.find(
                                               "ignoring MUC config change: "
                                               "coven@chat.shakespeare.example/mallory is an "
                                               "occupant JID") != std::string::npos;
                                  }),
            1);
  // The subject is room content: it never reaches the log.
  EXPECT_FALSE(log.contains("Witchcraft"));
}

// An identifier is tied to the nick of the stanza's sender, so the cases vary the nick, the
// identifier and the kind of message.
TEST_F(ClassifyMessage, OccupantIdentifiers) {
  // In the second case an empty occupant id stands before a usable one: the first element decides,
  // and the usable one is not tried.
  run({
      {"a nick with a slash keeps all after the first",
       group("rom/eo", "<body>hi</body>" + std::string(kOccupant)), kLive,
       [](const InboundOutcome& o) {
         // The JID is split at the first slash after the room, so the nick is rom/eo and not eo.
         EXPECT_EQ(o.occupant_identifiers,
                   (std::vector<OccupantIdentifierRef>{
                       {std::string(kRoom), "rom/eo", "occ-1", std::nullopt}}));
       }},
      {"an empty first id decides",
       group("romeo", "<body>hi</body><occupant-id xmlns='urn:xmpp:occupant-id:0' id=''/>" +
                          std::string(kOccupant)),
       kLive, [](const InboundOutcome& o) { EXPECT_TRUE(o.occupant_identifiers.empty()); }},
      {"an invitation drops the identifier",
       group("romeo", "<x xmlns='jabber:x:conference' jid='other@chat.shakespeare.example'/>" +
                          std::string(kOccupant)),
       kLive,
       [](const InboundOutcome& o) {
         EXPECT_EQ(o.direct_invites.size(), 1u);
         // The invitation case returns without adding the occupant, although the stanza carries a
         // usable identifier.
         EXPECT_TRUE(o.occupant_identifiers.empty());
       }},
  });
}

// The last two cases of the classifier, reached when nothing earlier has claimed the message, with
// the receipts they send back.
TEST_F(ClassifyMessage, CorrectionsAndNewMessages) {
  run({
      {"a correction updates its target and is acknowledged under its own id",
       chat("<body>Wherefore art thou</body><replace xmlns='urn:xmpp:message-correct:0' id='c0'/>"
            "<request xmlns='urn:xmpp:receipts'/>"),
       kLive,
       [](const InboundOutcome& o) {
         EXPECT_TRUE(events_of<events::MessageReceived>(o).empty());
         auto updated = events_of<events::MessageContentUpdated>(o);
         ASSERT_EQ(updated.size(), 1u);
         // The update goes by c0, the id of the corrected message, and not by c1, the id of the
         // stanza that carries the correction.
         EXPECT_EQ(updated[0].message.id, "c0");
         EXPECT_TRUE(updated[0].message.edited);
         EXPECT_EQ(updated[0].message.text, "Wherefore art thou");
         ASSERT_EQ(o.replies.size(), 1u);
         // The receipt names c1, because the sender waits for word on the stanza just sent and not
         // on the one it corrects.
         EXPECT_EQ(o.replies[0].child("received", "urn:xmpp:receipts")->attr("id"), "c1");
       }},
      {"an empty correction yields nothing",
       chat("<replace xmlns='urn:xmpp:message-correct:0' id='c0'/>"), kLive, expect_empty},
      {"a live message asking for a receipt gets one",
       chat("<body>hi</body><request xmlns='urn:xmpp:receipts'/>"), kLive,
       [](const InboundOutcome& o) {
         EXPECT_EQ(stored(o).text, "hi");
         ASSERT_EQ(o.replies.size(), 1u);
         // The receipt goes to the full JID, so it reaches the very client that asked.
         EXPECT_EQ(o.replies[0].attr("to"), "romeo@montague.example/phone");
       }},
      {"from the archive it gets none", chat("<body>hi</body><request xmlns='urn:xmpp:receipts'/>"),
       kArchive,
       [](const InboundOutcome& o) {
         EXPECT_EQ(stored(o).text, "hi");
         // The message is stored, but a request found in the archive is not answered.
         EXPECT_TRUE(o.replies.empty());
       }},
      {"an attachment names its target",
       chat("<body>and this</body><attach-to xmlns='urn:xmpp:message-attaching:1' id='c0'/>"),
       kLive,
       [](const InboundOutcome& o) {
         // In order: the chat, the id of this message, the id it attaches to, and its text.
         // Without a body, as in the last case, no record is made.
         EXPECT_EQ(o.message_attachments, (std::vector<MessageAttachmentRef>{
                                              {"romeo@montague.example", "c1", "c0", "and this"}}));
       }},
      {"an attach-to without text yields nothing",
       chat("<attach-to xmlns='urn:xmpp:message-attaching:1' id='c0'/>"), kLive, expect_empty},
  });
}

}  // namespace message_classify_test
}  // namespace
