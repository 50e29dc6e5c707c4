/*
 * Checks the rows made from stanzas that a detach leaves unprocessed, and the small helpers for
 * copying, measuring and log tags. Most cases go from XML text through parse() into the function
 * under test, with carbon() building the nested wrappers. The row tests look at two separate
 * things: the conversation and nick, which come from the innermost message, and the stored XML and
 * uid, which come from the whole outer stanza.
 */
#include "tessarin_session/actor/detach_stash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "xmpp/stanza.hpp"

namespace tessarin_session::actor {
namespace {
namespace detach_stash_test {

using tessarin_data::db::push_raw::RawStanzaWriter;

// A parse failure is recorded but doesn't stop the test; the empty element returned instead lets
// the caller run on to its own checks.
xmpp::Element parse(std::string_view xml) {
  auto element = xmpp::Element::parse(xml);
  EXPECT_TRUE(element.has_value()) << element.error().to_string();
  return element.value_or(xmpp::Element());
}

// A received message: the carbon copy or archive result `inner` wrapped as it arrives.
std::string carbon(std::string_view direction, std::string_view inner) {
  // The outer message is from "me@x" on purpose: a row showing that conversation for a copy
  // received from "c@d" would mean the wrapper was read instead of its content.
  return std::string("<message xmlns='jabber:client' from='me@x' to='me@x/phone'><") +
         std::string(direction) + " xmlns='urn:xmpp:carbons:2'><forwarded" +
         " xmlns='urn:xmpp:forward:0'>" + std::string(inner) + "</forwarded></" +
         std::string(direction) + "></message>";
}

TEST(DetachStash, ConversationAndNickOfTheStashedRow) {
  struct {
    std::string xml;
    std::string chat_id;
    std::string sender_name;
  } const cases[] = {
      {"<message xmlns='jabber:client' type='groupchat' from='room@muc.x/nick'/>", "room@muc.x",
       "nick"},
      {"<message xmlns='jabber:client' type='groupchat' from='room@muc.x/ni/ck'/>", "room@muc.x",
       "ni"},
      {"<message xmlns='jabber:client' type='groupchat' from='room@muc.x'/>", "room@muc.x", ""},
      {"<message xmlns='jabber:client' type='groupchat' from='room@muc.x/'/>", "room@muc.x", ""},
      {"<message xmlns='jabber:client' type='chat' from='a@b/res'/>", "a@b", ""},
      {"<message xmlns='jabber:client' type='headline' from='pubsub.b'/>", "", ""},
      {"<message xmlns='jabber:client' type='error' from='a@b/res'/>", "", ""},
      {"<message xmlns='jabber:client' from='a@b/res'><body>hi</body></message>", "a@b", ""},
      {"<message xmlns='jabber:client' type='chat'/>", "", ""},
      {"<message xmlns='jabber:client' type='chat' from=''/>", "", ""},
      // The conversation of a wrapped message is the inner message's; a copy of what another
      // device of the account sent is in the account's own conversation.
      {carbon("received", "<message xmlns='jabber:client' type='chat' from='c@d/x'/>"), "c@d", ""},
      {carbon("sent", "<message xmlns='jabber:client' type='chat' from='me@x/desk'/>"), "me@x", ""},
      {carbon("received", "<message xmlns='jabber:client' type='error' from='c@d/x'/>"), "", ""},
      {"<message xmlns='jabber:client' type='headline' from='me@x'><result xmlns='urn:xmpp:mam:2'>"
       "<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='2024-01-01T00:"
       "00:00Z'/><message xmlns='jabber:client' type='groupchat' from='room@muc.x/ann'/>"
       "</forwarded></result></message>",
       "room@muc.x", "ann"},
      {"<presence xmlns='jabber:client' from='room@muc.x/nick'/>", "room@muc.x", ""},
      {"<iq xmlns='jabber:client' type='result' id='1' from='a@b/r'/>", "a@b", ""},
      {"<iq xmlns='jabber:client' type='error' id='1' from='a@b/r'/>", "", ""},
  };
  for (const auto& c : cases) {
    // Names the failing case by its XML, since all cases share the same assertions.
    SCOPED_TRACE(c.xml);
    const xmpp::Element stanza = parse(c.xml);
    auto row = pending_insert_from_stanza(stanza);
    // Must be fatal, because the lines below dereference the row.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->chat_id, c.chat_id);
    EXPECT_EQ(row->sender_name, c.sender_name);
    EXPECT_EQ(row->direction, "incoming");
    EXPECT_EQ(row->writer, RawStanzaWriter::Session);
    // The row keeps the whole outer stanza, in a form that reads back on its own.
    EXPECT_EQ(parse(row->stanza_xml), stanza);
    EXPECT_TRUE(row->uid.starts_with(stanza.name() + ":"));
  }
}

TEST(DetachStash, UidIsTheNameAndTheDigestOfTheXml) {
  auto presence = pending_insert_from_stanza(parse("<presence xmlns='jabber:client'/>"));
  ASSERT_TRUE(presence.has_value());
  // The input has single quotes and the stored text double ones: the row holds the element
  // serialised again, and the digest is taken over that text. A change in how elements are
  // serialised would therefore change the uids and fail here.
  EXPECT_EQ(presence->stanza_xml, "<presence xmlns=\"jabber:client\"/>");
  EXPECT_EQ(presence->uid,
            "presence:13a949f4488cd11b8eb67e895e375df7f6c44fd6e3779ee61fa4a75bc36c6c16");

  // Dereferences the row unchecked, so it may only be given XML that is a stanza.
  const auto uid = [](std::string_view xml) { return pending_insert_from_stanza(parse(xml))->uid; };
  EXPECT_EQ(uid("<message xmlns='jabber:client' id='a'><body>hi</body></message>"),
            uid("<message xmlns='jabber:client' id='a'><body>hi</body></message>"));
  // One changed letter in the body is enough for another uid, so distinct messages don't fall
  // together as duplicates.
  EXPECT_NE(uid("<message xmlns='jabber:client' id='a'><body>hi</body></message>"),
            uid("<message xmlns='jabber:client' id='a'><body>hj</body></message>"));
}

TEST(DetachStash, AnElementThatIsNoStanzaGivesNoRow) {
  // Both the name and the namespace decide: the first element has neither right, the second has a
  // stanza's name in a foreign namespace.
  EXPECT_FALSE(pending_insert_from_stanza(parse("<r xmlns='urn:xmpp:sm:3'/>")).has_value());
  EXPECT_FALSE(pending_insert_from_stanza(parse("<message xmlns='urn:x'/>")).has_value());
}

TEST(DetachStash, EffectiveMessageIsFoundOnlyInsideWrappers) {
  // The message in "x" must be passed over because "x" is no wrapper. The archive result is a
  // wrapper but holds no message, so the search has to go on to its sibling, where the first of
  // two messages wins.
  const xmpp::Element archived = parse(
      "<message xmlns='jabber:client'><body>outer</body>"
      "<x xmlns='urn:other'><message xmlns='jabber:client' id='hidden'/></x>"
      "<result xmlns='urn:xmpp:mam:2'><forwarded xmlns='urn:xmpp:forward:0'/></result>"
      "<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
      "<message xmlns='jabber:client' id='first'/><message xmlns='jabber:client' id='second'/>"
      "</forwarded></received></message>");
  const xmpp::Element* found = detach_effective_message_element(archived);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->attr("id"), "first");

  // A message directly among the children counts; the outer element itself never does.
  const xmpp::Element direct =
      parse("<message xmlns='jabber:client'><message xmlns='jabber:client' id='child'/></message>");
  // Guards the dereference on the next line.
  ASSERT_NE(detach_effective_message_element(direct), nullptr);
  EXPECT_EQ(detach_effective_message_element(direct)->attr("id"), "child");
  EXPECT_EQ(detach_effective_message_element(parse("<message xmlns='jabber:client'/>")), nullptr);
  // Outside the client namespace a "message" is no message.
  EXPECT_EQ(
      detach_effective_message_element(parse(
          "<message xmlns='jabber:client'><sent xmlns='urn:xmpp:carbons:2'><forwarded "
          "xmlns='urn:xmpp:forward:0'><message xmlns='urn:x'/></forwarded></sent></message>")),
      nullptr);
}

TEST(DetachStash, CloneSharesNothing) {
  const xmpp::Element original =
      parse("<message xmlns='jabber:client' to='a@b'><body>hi</body></message>");
  xmpp::Element copy = clone_stanza(original);
  EXPECT_EQ(copy, original);
  // Changes a nested node and then a top-level attribute, so a copy that shared either level with
  // the original would show up below.
  copy.nodes().front().element()->append_text(" there");
  copy.set_attr("to", "c@d");
  EXPECT_EQ(original.child_text("body", "jabber:client"), "hi");
  EXPECT_EQ(original.attr("to"), "a@b");
}

TEST(DetachStash, LengthIsTheBytesOnTheWire) {
  // Holds a two-byte character and an escaped ampersand, so counting characters or unescaped text
  // would give too small a number. The expected form is 53 bytes long.
  const xmpp::Element stanza =
      parse("<message xmlns='jabber:client' to='a@b'><body>h\xC3\xA9 &amp; co</body></message>");
  EXPECT_EQ(stanza_xml_len(stanza), xmpp::stream_xml(stanza).size());
  // No namespace of its own: the stream's default applies.
  EXPECT_EQ(
      stanza_xml_len(stanza),
      std::string_view("<message to=\"a@b\"><body>h\xC3\xA9 &amp; co</body></message>").size());
}

// Up to eight bytes come back whole. For "012345" followed by a three-byte character and "9", the
// cut at eight falls inside the character and moves back to six; with "01234" in front, the
// character ends exactly at eight and stays. The "9" is a separate literal because it would
// otherwise be read as part of the hexadecimal escape before it.
TEST(DetachStash, PrevidTag) {
  struct {
    std::string_view previd;
    std::string_view tag;
  } const cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"01234567", "01234567"},
      {"0123456789", "01234567"},
      // The eighth byte starts a character: that one is left out whole.
      {"0123456\xC3\xA9xyz", "0123456"},
      {"012345\xE2\x82\xAC"
       "9",
       "012345"},
      {"01234\xE2\x82\xAC"
       "9",
       "01234\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(previd_tag(c.previd), c.tag) << c.previd;
}

}  // namespace detach_stash_test
}  // namespace
}  // namespace tessarin_session::actor
