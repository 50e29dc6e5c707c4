/*
 * Table-driven checks of the marker code in both directions: reading markers and published
 * displayed items out of parsed XML, and building the stanzas that carry them. Built stanzas pass
 * through wire, which turns an optional element into one string, so a refusal and a full stanza
 * fit the same table. Each loop prints the case's payload or name on failure.
 */
#include <gtest/gtest.h>

#include "tessarin_proto/engine/markers_chat.hpp"
#include "tessarin_proto/engine/markers_mds.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xml_test_support.hpp"

namespace {

using namespace tessarin_proto::engine::markers;
using xmpp::test_support::message_with;
using xmpp::test_support::xml;

// Maps a refused build to "none", a text no serialised element can equal because an element starts
// with an angle bracket.
std::string wire(const std::optional<xmpp::Element>& stanza) {
  return stanza ? xmpp::stream_xml(*stanza) : "none";
}

TEST(Markers, TheFirstMarkerWithAnIdCounts) {
  struct Case {
    std::string_view payloads;
    std::optional<ChatMarker> marker;
  };
  // An acknowledged marker without an id is passed over for the displayed one behind it, and an
  // empty id counts as missing, so m2 wins over the marker before it. The name alone is not
  // enough: received in another namespace gives nothing.
  const Case cases[] = {
      {"<acknowledged xmlns='urn:xmpp:chat-markers:0'/><displayed xmlns='urn:xmpp:chat-markers:0' "
       "id='m1'/>",
       ChatMarker{ChatMarkerKind::Displayed, "m1"}},
      {"<received xmlns='urn:other' id='m1'/>", std::nullopt},
      {"<received xmlns='urn:xmpp:chat-markers:0' id=''/><received xmlns='urn:xmpp:chat-markers:0' "
       "id='m2'/>",
       ChatMarker{ChatMarkerKind::Received, "m2"}},
      {"<markable xmlns='urn:xmpp:chat-markers:0'/>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_chat_marker(message_with(c.payloads)), c.marker) << c.payloads;
}

TEST(Markers, MarkerMessagesAndTheDisplayedPublication) {
  struct Case {
    std::string_view name;
    std::optional<xmpp::Element> stanza;
    std::string_view xml;
  };
  // The comparison is on exact text, so the order of attributes and children is checked too: type
  // stands before to, and FORM_TYPE comes first among the form's fields. A recipient or archive
  // address that is no JID must give no stanza at all.
  const Case cases[] = {
      {"displayed to a room", build_displayed_marker("coven@chat.example", true, "s1"),
       R"(<message type="groupchat" to="coven@chat.example"><displayed xmlns="urn:xmpp:chat-markers:0" id="s1"/></message>)"},
      {"received", build_received_marker("romeo@example.net/orchard", false, "m1"),
       R"(<message type="chat" to="romeo@example.net/orchard"><received xmlns="urn:xmpp:chat-markers:0" id="m1"/></message>)"},
      {"displayed to no JID", build_displayed_marker("", false, "m1"), "none"},
      {"publication", build_mds_publish("q1", "romeo@example.net", "s9", "juliet@example.com"),
       R"(<iq type="set" id="q1"><pubsub xmlns="http://jabber.org/protocol/pubsub">)"
       R"(<publish node="urn:xmpp:mds:displayed:0"><item id="romeo@example.net">)"
       R"(<displayed xmlns="urn:xmpp:mds:displayed:0"><stanza-id xmlns="urn:xmpp:sid:0" id="s9" by="juliet@example.com"/></displayed>)"
       R"(</item></publish><publish-options><x xmlns="jabber:x:data" type="submit">)"
       R"(<field var="FORM_TYPE" type="hidden"><value>http://jabber.org/protocol/pubsub#publish-options</value></field>)"
       R"(<field var="pubsub#persist_items" type="text-single"><value>true</value></field>)"
       R"(<field var="pubsub#max_items" type="text-single"><value>max</value></field>)"
       R"(<field var="pubsub#send_last_published_item" type="text-single"><value>never</value></field>)"
       R"(<field var="pubsub#access_model" type="text-single"><value>whitelist</value></field>)"
       R"(</x></publish-options></pubsub></iq>)"},
      {"publication with an archive that is no JID", build_mds_publish("q1", "r@e", "s9", "a@b@c"),
       "none"},
      {"fetch", build_mds_fetch("q2"),
       R"(<iq type="get" id="q2"><pubsub xmlns="http://jabber.org/protocol/pubsub"><items node="urn:xmpp:mds:displayed:0"/></pubsub></iq>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.stanza), c.xml) << c.name;
}

TEST(Markers, DisplayedItems) {
  const std::string open = "<displayed xmlns='urn:xmpp:mds:displayed:0'>";
  struct Case {
    std::optional<std::string_view> item_id;
    std::string payload;
    std::optional<MdsRef> ref;
  };
  // Unlike with chat markers, the first stanza-id of the right namespace decides: when it lacks an
  // id, the later s1 is not used. Children of other names or namespaces are skipped, and "by" may
  // be absent. A missing item id and an empty one both give nothing, even with a good payload.
  const Case cases[] = {
      {"r@e", open + "<stanza-id xmlns='urn:xmpp:sid:0' id='s1' by='x'/></displayed>",
       MdsRef{"r@e", "s1"}},
      {"r@e",
       open + "<other/><stanza-id xmlns='urn:other' id='s0'/><stanza-id xmlns='urn:xmpp:sid:0' "
              "id='s1'/></displayed>",
       MdsRef{"r@e", "s1"}},
      {"r@e",
       open + "<stanza-id xmlns='urn:xmpp:sid:0'/><stanza-id xmlns='urn:xmpp:sid:0' "
              "id='s1'/></displayed>",
       std::nullopt},
      {"", open + "<stanza-id xmlns='urn:xmpp:sid:0' id='s1'/></displayed>", std::nullopt},
      {std::nullopt, open + "<stanza-id xmlns='urn:xmpp:sid:0' id='s1'/></displayed>",
       std::nullopt},
      {"r@e",
       "<displayed xmlns='urn:other'><stanza-id xmlns='urn:xmpp:sid:0' id='s1'/></displayed>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the parser takes the payload by address.
    const auto payload = xml(c.payload);
    EXPECT_EQ(parse_mds_item(c.item_id, &payload), c.ref) << c.payload;
  }
}

}  // namespace
