// The message extension elements of this folder, read from stanzas as servers send them.

#include <gtest/gtest.h>

#include "xmpp/stanza.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0082_datetime.hpp"
#include "xmpp/xep/0184_message_delivery_receipts.hpp"
#include "xmpp/xep/0203_delayed_delivery.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"
#include "xmpp/xep/0333_chat_markers.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"
#include "xmpp/xep/0428_fallback_indication.hpp"
#include "xmpp/xep/0444_message_reactions.hpp"
#include "xmpp/xep/0490_message_displayed_synchronization.hpp"

namespace {
namespace message_elements_test {

using namespace xmpp::xep;
using xmpp::Element;

// The parse result is unwrapped without an assertion, so each literal must be well-formed XML; the
// failures under test lie in the typed parsers instead.
Element xml(std::string_view text) {
  return Element::parse(text).value();
}

TEST(DateTime, ReadsProfilesAndRejectsMalformedStamps) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> unix;
  };
  // Offsets are subtracted to reach UTC: 19:45 at +02:00 is 17:45Z, and 12:15 at -05:30 is 12:15
  // plus 5:30, again 17:45Z, hence the shared 1740851100. One second before the epoch gives -1, so
  // a negative result is a valid time and only nullopt means failure.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-03-01T17:45:00Z", 1740851100},
      {"2025-03-01T19:45:00+02:00", 1740851100},
      {"2025-03-01T17:45:00.999Z", 1740851100},  // fraction dropped
      {"2025-03-01T12:15:00-05:30", 1740851100},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},  // leap day
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T17:45:00", std::nullopt},  // no time zone
      {"2025-03-01 17:45:00Z", std::nullopt},
      {"2025-3-01T17:45:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T17:45:00.Z", std::nullopt},
      {"2025-03-01T17:45:00Z ", std::nullopt},
      {"20250301T17:45:00", std::nullopt},  // the legacy XEP-0091 form
  };
  for (const auto& c : cases) EXPECT_EQ(datetime::parse_unix_seconds(c.text), c.unix) << c.text;
}

// The stamp is the attribute a delay cannot lack: without it, or with text that is no date-time,
// the parse fails. The second delay in the message below reads with a stamp alone.
TEST(Delay, ReadsStampFromAndReason) {
  auto d = delay::Delay::parse(
      xml("<delay xmlns='urn:xmpp:delay' from='capulet.com' stamp='2002-09-10T23:08:25Z'>"
          "Offline Storage</delay>"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->stamp, 1031699305);
  EXPECT_EQ(d->from, "capulet.com");
  EXPECT_EQ(d->reason, "Offline Storage");
  EXPECT_FALSE(delay::Delay::parse(xml("<delay xmlns='urn:xmpp:delay'/>")).has_value());
  EXPECT_FALSE(
      delay::Delay::parse(xml("<delay xmlns='urn:xmpp:delay' stamp='yesterday'/>")).has_value());
  // The first delay that reads wins.
  auto message =
      xml("<message xmlns='jabber:client'><delay xmlns='urn:xmpp:delay' stamp='bad'/>"
          "<delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25Z'/></message>");
  EXPECT_EQ(delay::Delay::first_of(message)->stamp, 1031699305);
}

TEST(Carbons, UnwrapsTheForwardedMessageWithItsDelay) {
  auto outer = xml(
      "<message xmlns='jabber:client' from='romeo@montague.example' "
      "to='romeo@montague.example/home' type='chat'>"
      "<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
      "<delay xmlns='urn:xmpp:delay' stamp='2010-07-10T23:08:25Z'/>"
      "<message xmlns='jabber:client' to='juliet@capulet.example/balcony' "
      "from='romeo@montague.example/home' type='chat'><body>Neither, fair saint</body></message>"
      "</forwarded></sent></message>");
  const Element& wrapper = *outer.children().begin();
  ASSERT_TRUE(carbons::is_wrapper(wrapper));
  auto carbon = carbons::Carbon::parse(wrapper);
  ASSERT_TRUE(carbon.has_value()) << carbon.error().to_string();
  EXPECT_EQ(carbon->direction, carbons::Direction::Sent);
  EXPECT_EQ(carbon->forwarded.delay->stamp, 1278803305);
  EXPECT_EQ(carbon->forwarded.message.attr("to"), "juliet@capulet.example/balcony");
  EXPECT_EQ(carbon->forwarded.message.child_text("body", "jabber:client"), "Neither, fair saint");

  // A wrapper in the carbons namespace without a forwarded message is a wrapper that fails.
  auto empty = xml("<received xmlns='urn:xmpp:carbons:2'/>");
  EXPECT_TRUE(carbons::is_wrapper(empty));
  EXPECT_FALSE(carbons::Carbon::parse(empty).has_value());
  // The local name received also occurs in the receipts namespace, so is_wrapper must compare the
  // namespace as well.
  EXPECT_FALSE(carbons::is_wrapper(xml("<received xmlns='urn:xmpp:receipts' id='x'/>")));
}

TEST(ArchiveResult, HoldsTheArchivedMessageWithTheArchivesDelay) {
  auto page_message =
      xml("<message xmlns='jabber:client' to='juliet@capulet.example/balcony'>"
          "<result xmlns='urn:xmpp:mam:2' queryid='q1' id='28482-98726-73623'>"
          "<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
          "stamp='2010-07-10T23:08:25Z'/><message xmlns='jabber:client' "
          "from='romeo@montague.example/orchard' type='chat'><body>Call me but love</body>"
          "</message></forwarded></result></message>");
  auto result = mam::Result::first_of(page_message);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->query_id, "q1");
  EXPECT_EQ(result->id, "28482-98726-73623");
  EXPECT_EQ(result->forwarded.delay->stamp, 1278803305);
  EXPECT_EQ(result->forwarded.message.child_text("body", "jabber:client"), "Call me but love");

  // An id alone is not enough: the result must wrap a forwarded message.
  EXPECT_FALSE(mam::Result::parse(xml("<result xmlns='urn:xmpp:mam:2' id='x'/>")));
  EXPECT_FALSE(mam::Result::parse(
      xml("<result xmlns='urn:xmpp:mam:2'><forwarded xmlns='urn:xmpp:forward:0'><message "
          "xmlns='jabber:client'/></forwarded></result>")));
  // Id and forwarded message are both present, but the namespace is mam:1 instead of mam:2.
  EXPECT_FALSE(mam::Result::parse(
      xml("<result xmlns='urn:xmpp:mam:1' id='x'><forwarded xmlns='urn:xmpp:forward:0'><message "
          "xmlns='jabber:client'/></forwarded></result>")));
}

// The inner message declares no xmlns, so XML scoping puts it, its body and the nested b into
// urn:xmpp:forward:0. The parser moves these into jabber:client, down to the nested b; otherwise
// lookups by that namespace would miss the body. The x element declares its own namespace and
// keeps it.
TEST(Forwarding, PutsAMessageThatInheritedTheForwardingNamespaceIntoJabberClient) {
  auto forwarded = forwarding::Forwarded::parse(
      xml("<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='nope'/>"
          "<message from='room@muc.example/nick' type='groupchat'>"
          "<body>hi <b>there</b></body><x xmlns='jabber:x:oob'><url>u</url></x></message>"
          "</forwarded>"));
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().to_string();
  EXPECT_FALSE(forwarded->delay.has_value());  // an unreadable delay counts as none
  const Element& m = forwarded->message;
  EXPECT_EQ(m.ns(), "jabber:client");
  EXPECT_EQ(xmpp::message_type(m), xmpp::MessageType::Groupchat);
  const Element* body = m.child("body", "jabber:client");
  ASSERT_NE(body, nullptr);
  // The text of the body is its own text only, so the word inside b is not part of it.
  EXPECT_EQ(body->text(), "hi ");
  EXPECT_NE(body->child("b", "jabber:client"), nullptr);
  EXPECT_NE(m.child("x", "jabber:x:oob"), nullptr);  // other namespaces stay
  // A forwarded element without a message is an error, unlike one with an unreadable delay.
  EXPECT_FALSE(forwarding::Forwarded::parse(xml("<forwarded xmlns='urn:xmpp:forward:0'/>")));
}

TEST(StanzaIds, NeedIdAndAJidAsBy) {
  auto id = sid::StanzaId::parse(
      xml("<stanza-id xmlns='urn:xmpp:sid:0' id='5f3d' by='Room@Muc.Example'/>"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->id, "5f3d");
  EXPECT_EQ(id->by.str(), "room@muc.example");
  // The first of these has no by; in the second, @x is no JID because nothing stands before the @
  // sign.
  EXPECT_FALSE(sid::StanzaId::parse(xml("<stanza-id xmlns='urn:xmpp:sid:0' id='a'/>")));
  EXPECT_FALSE(sid::StanzaId::parse(xml("<stanza-id xmlns='urn:xmpp:sid:0' id='a' by='@x'/>")));
  EXPECT_EQ(sid::OriginId::parse(xml("<origin-id xmlns='urn:xmpp:sid:0' id='o1'/>"))->id, "o1");
  auto displayed = mds::Displayed::parse(
      xml("<displayed xmlns='urn:xmpp:mds:displayed:0'>"
          "<stanza-id xmlns='urn:xmpp:sid:0' id='s1' by='juliet@capulet.example'/></displayed>"));
  ASSERT_TRUE(displayed.has_value());
  EXPECT_EQ(displayed->stanza_id.by.str(), "juliet@capulet.example");
}

// The receipts element shares a marker's name but not its namespace, and the acknowledged marker
// has no id, so both are passed over. Of the two usable markers that remain, document order picks
// displayed with m1 over received with m2.
TEST(Markers, FirstMarkerWithAnIdAndTheMarkableHint) {
  auto m =
      xml("<message xmlns='jabber:client'>"
          "<received xmlns='urn:xmpp:receipts' id='r'/>"
          "<acknowledged xmlns='urn:xmpp:chat-markers:0'/>"
          "<displayed xmlns='urn:xmpp:chat-markers:0' id='m1'/>"
          "<received xmlns='urn:xmpp:chat-markers:0' id='m2'/></message>");
  EXPECT_EQ(chat_markers::Marker::first_of(m),
            (chat_markers::Marker{chat_markers::Kind::Displayed, "m1"}));
  // Carrying markers does not make a message markable; that takes the separate markable element.
  EXPECT_FALSE(chat_markers::is_markable(m));
  EXPECT_TRUE(chat_markers::is_markable(
      xml("<message xmlns='jabber:client'><markable xmlns='urn:xmpp:chat-markers:0'/></message>")));
}

// The result of first_received is an optional inside an optional: the outer level says whether a
// received element exists, the inner one whether it has an id. The first element settles the
// answer, so the later id b is not used as a substitute.
TEST(Receipts, FirstReceivedDecidesEvenWithoutId) {
  auto without_id =
      xml("<message xmlns='jabber:client'><received xmlns='urn:xmpp:receipts'/>"
          "<received xmlns='urn:xmpp:receipts' id='b'/><request xmlns='urn:xmpp:receipts'/>"
          "</message>");
  auto first = receipts::first_received(without_id);
  ASSERT_TRUE(first.has_value());
  // The inner level is empty: a receipt was found, but it names no message.
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_TRUE(receipts::is_requested(without_id));
  EXPECT_EQ(receipts::first_received(xml("<message xmlns='jabber:client'/>")), std::nullopt);
}

// The leading space of the second reaction must survive, so the parser may neither trim nor
// normalise the text.
TEST(Reactions, KeepsTheEmojisInOrderAsTheyStand) {
  auto r = reactions::Reactions::parse(xml(
      "<reactions xmlns='urn:xmpp:reactions:0' id='744f'>"
      "<reaction>\xF0\x9F\x91\x8B</reaction><reaction> \xF0\x9F\x90\xA2</reaction></reactions>"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "744f");
  EXPECT_EQ(r->reactions, (std::vector<std::string>{"\xF0\x9F\x91\x8B", " \xF0\x9F\x90\xA2"}));
  EXPECT_FALSE(reactions::Reactions::parse(xml("<reactions xmlns='urn:xmpp:reactions:0'/>")));
}

// Code 999 and the status without a code are skipped without failing the parse. The remaining 173,
// 104 and 172 keep document order rather than numeric order, which gives the three values expected
// below.
TEST(MucUser, KeepsKnownStatusCodesInOrder) {
  auto user = muc::MucUser::parse(
      xml("<x xmlns='http://jabber.org/protocol/muc#user'><status code='173'/>"
          "<status code='999'/><status code='104'/><status/><status code='172'/></x>"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->statuses, (std::vector<muc::Status>{muc::Status::NowSemiAnonymous,
                                                      muc::Status::ConfigurationChanged,
                                                      muc::Status::NowNonAnonymous}));
}

TEST(Fallback, PositionsAreUnsignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  // The value must fit 32 bits: 4294967295 is the largest, and 4294967296 gives nullopt instead of
  // wrapping to 0. One leading plus and leading zeros are accepted; a minus, a second plus, a
  // space on either side or a lack of digits is not.
  const Case cases[] = {{"25", 25},         {"+5", 5},  {"0005", 5}, {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"-1", {}}, {"", {}},    {"+", {}},
                        {" 5", {}},         {"5 ", {}}, {"abc", {}}, {"++5", {}}};
  for (const auto& c : cases) EXPECT_EQ(fallback::parse_position(c.text), c.value) << c.text;
}

}  // namespace message_elements_test
}  // namespace
