/*
 * Checks the request builders, the answer readers, the error markers and the small helpers, which
 * are all plain functions from input to result. XML text becomes an element through pubsub_xml,
 * the function under test runs on it, and the outcome is compared as text or as a flag. The reader
 * tests share one set of items in two spellings, inside and outside the pubsub namespace, which
 * separates the strict way of reading from the lenient one. No test needs a store, a transport or
 * an executor, and none depends on another having run.
 */
#include "tessarin_crypto/omemo/manager/pubsub.hpp"

#include <gtest/gtest.h>

#include "xmpp/stanza.hpp"

namespace {
namespace pubsub_test {

using namespace tessarin_crypto::omemo::manager;
using tessarin_crypto::omemo::device::OmemoNamespace;
using xmpp::Element;

// Throws when the text does not parse, so a typo in a test's literal ends that test with the
// parser's own message.
Element pubsub_xml(std::string_view xml) {
  auto parsed = Element::parse(xml);
  if (!parsed) throw std::runtime_error(parsed.error().to_string());
  return std::move(*parsed);
}

// Reduces a payload to its n attribute so that a case can be compared as text. A missing payload
// gives "none", while a payload without the attribute gives "?", so the two cannot be confused.
std::string payload_name(const std::optional<Element>& payload) {
  return payload ? payload->attr("n").value_or("?").data() : std::string("none");
}

// Runs once without and once with the item limit, because the form must be the same in both apart
// from that one field.
TEST(PubsubRequests, PublishOptions) {
  for (bool max : {false, true}) {
    const Element request = wrap_publish("node", std::nullopt, Element("p", "urn:p"), max);
    const Element* publish = request.child("publish", kPubsubNs);
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->attr("node"), "node");
    const Element* item = publish->child("item", kPubsubNs);
    ASSERT_NE(item, nullptr);
    // Without an item id the attribute is left out rather than written empty; under the
    // publish-subscribe protocol the service then chooses the id.
    EXPECT_FALSE(item->attr("id"));
    EXPECT_TRUE(item->child("p", "urn:p"));
    const Element* x = request.child("publish-options", kPubsubNs)->child("x", "jabber:x:data");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->attr("type"), "submit");
    std::vector<std::string> fields;
    // Flattens each field to "var=value" in document order, so the single comparison below covers
    // names, values and order, and also fails on a field too many.
    for (const auto& field : x->children("field", "jabber:x:data")) {
      fields.push_back(std::string(field.attr("var").value_or("")) + "=" +
                       field.child_text("value", "jabber:x:data").value_or(""));
    }
    std::vector<std::string> expected = {
        "FORM_TYPE=http://jabber.org/protocol/pubsub#publish-options", "pubsub#persist_items=true",
        "pubsub#access_model=open"};
    // The limit comes last and only on request. In the round with max false the exact comparison
    // proves that it is absent.
    if (max) expected.push_back("pubsub#max_items=max");
    EXPECT_EQ(fields, expected);
  }
  EXPECT_EQ(wrap_publish("n", "current", Element("p", "urn:p"), false)
                .child("publish", kPubsubNs)
                ->child("item", kPubsubNs)
                ->attr("id"),
            "current");
}

// Compares the whole text, which also fixes the attribute order and that the children inherit the
// namespace from the pubsub element without repeating it.
TEST(PubsubRequests, ItemsRequests) {
  EXPECT_EQ(wrap_items("n").to_string(),
            "<pubsub xmlns=\"http://jabber.org/protocol/pubsub\"><items node=\"n\"/></pubsub>");
  EXPECT_EQ(wrap_latest_item("n").to_string(),
            "<pubsub xmlns=\"http://jabber.org/protocol/pubsub\"><items node=\"n\" "
            "max_items=\"1\"/></pubsub>");
  EXPECT_EQ(wrap_item("n", "5").to_string(),
            "<pubsub xmlns=\"http://jabber.org/protocol/pubsub\"><items node=\"n\"><item "
            "id=\"5\"/></items></pubsub>");
}

// Item a has an id but no payload, so a reader looking for the first payload has to pass over it
// and arrive at b.
constexpr const char* kABC =
    "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'><item id='a'/>"
    "<item id='b'><p xmlns='urn:p' n='b'/></item><item id='c'><p xmlns='urn:p' n='c'/></item>"
    "</items></pubsub>";
// The same items in a form the typed reading refuses (items outside the namespace).
constexpr const char* kABCLenient =
    "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items xmlns='urn:other' node='n'>"
    "<item id='a'/><item id='b'><p xmlns='urn:p' n='b'/></item><item id='c'><p xmlns='urn:p' "
    "n='c'/></item></items></pubsub>";

// Covers three readers at once: the first payload, the payload under a given id, and a preferred
// id with a fallback. The id c exists in the two long documents, while x exists in none.
TEST(PubsubReaders, ItemChoice) {
  struct ReaderCase {
    const char* xml;
    const char* first;
    const char* by_c;
    const char* by_x;
    const char* preferred_x;  // id=payload
  };
  const ReaderCase cases[] = {
      {kABC, "b", "c", "none", "b=b"},
      {kABCLenient, "none", "c", "none", "b=b"},  // the walk looks at the first item only
      {"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'><item><p xmlns='urn:p' "
       "n='1'/></item></items></pubsub>",
       "1", "1", "1", "<none>=1"},
      {"<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'><item><p xmlns='urn:p' "
       "n='1'/></item><item><p xmlns='urn:p' n='2'/></item></items></pubsub>",
       "1", "none", "none", "<none>=1"},
      {"<pubsub xmlns='http://jabber.org/protocol/pubsub'/>", "none", "none", "none", "none"},
  };
  for (const auto& c : cases) {
    const Element response = pubsub_xml(c.xml);
    EXPECT_EQ(payload_name(first_item_payload(response)), c.first) << c.xml;
    EXPECT_EQ(payload_name(item_payload_by_id(response, "c")), c.by_c) << c.xml;
    EXPECT_EQ(payload_name(item_payload_by_id(response, "x")), c.by_x) << c.xml;
    // As x is never present, this runs the fallback. The id comes back with the payload, so a
    // caller can see that it got another item than it asked for.
    auto preferred = preferred_item_payload(response, "x");
    EXPECT_EQ(preferred
                  ? preferred->first.value_or("<none>") + "=" + payload_name(preferred->second)
                  : "none",
              c.preferred_x)
        << c.xml;
  }
  // A preferred id that exists wins over the earlier payload of b; with no preference at all the
  // reader returns b.
  auto c = preferred_item_payload(pubsub_xml(kABC), "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "c");
  EXPECT_EQ(payload_name(preferred_item_payload(pubsub_xml(kABC), std::nullopt)->second), "b");
}

TEST(PubsubReaders, IdsAndEmptiness) {
  const Element ids = pubsub_xml(
      "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'><item id='5'/><item/>"
      "<item id='7'/></items></pubsub>");
  // The item without an id keeps its place in the list, so positions still match the answer.
  const auto listed = pubsub_item_ids(ids);
  EXPECT_EQ(listed, (std::vector<std::string>{"5", "<none>", "7"}));
  EXPECT_EQ(debug_list(listed), "[\"5\", \"<none>\", \"7\"]");
  EXPECT_TRUE(
      pubsub_item_ids(pubsub_xml("<pubsub xmlns='http://jabber.org/protocol/pubsub'/>")).empty());

  EXPECT_TRUE(items_present_but_empty(
      pubsub_xml("<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'/></pubsub>")));
  // Neither the foreign namespace nor a child with another name matters: what counts is an items
  // element that holds no item. An answer without any items element, as in the next check, is not
  // called empty.
  EXPECT_TRUE(items_present_but_empty(pubsub_xml("<x xmlns='urn:x'><items><other/></items></x>")));
  EXPECT_FALSE(
      items_present_but_empty(pubsub_xml("<pubsub xmlns='http://jabber.org/protocol/pubsub'/>")));
  EXPECT_FALSE(items_present_but_empty(pubsub_xml(kABC)));
}

TEST(PubsubReaders, DeviceListPayloadAndBundleItems) {
  EXPECT_TRUE(
      is_device_list_payload(OmemoNamespace::Omemo2, Element("devices", "urn:xmpp:omemo:2")));
  EXPECT_TRUE(is_device_list_payload(OmemoNamespace::Legacy,
                                     Element("list", "eu.siacs.conversations.axolotl")));
  // The two refused pairs each get one half right, the legacy namespace with the name devices and
  // then the OMEMO 2 namespace with the name list.
  EXPECT_FALSE(is_device_list_payload(OmemoNamespace::Legacy,
                                      Element("devices", "eu.siacs.conversations.axolotl")));
  EXPECT_FALSE(is_device_list_payload(OmemoNamespace::Omemo2, Element("list", "urn:xmpp:omemo:2")));
  EXPECT_EQ(item_id_for_bundle(OmemoNamespace::Omemo2, 42), "42");
  // The legacy item id does not depend on the device number.
  EXPECT_EQ(item_id_for_bundle(OmemoNamespace::Legacy, 42), "current");
}

TEST(PubsubErrors, IqErrorsCarryTheirMarkers) {
  // Parses the stanza error and maps it onto a fixed "iq error", so any context that the mapping
  // adds shows up in the text.
  auto error_of = [](std::string_view xml) {
    auto parsed = xmpp::StanzaError::parse(pubsub_xml(xml));
    if (!parsed) throw std::runtime_error(parsed.error().to_string());
    return omemo_iq_error(base::fail("iq error"), *parsed);
  };
  const base::Error absent = error_of(
      "<error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "</error>");
  EXPECT_TRUE(is_absent_node(absent));
  EXPECT_FALSE(is_precondition_not_met(absent));
  // The outermost context is printed first, which puts the marker's text before the original
  // message.
  EXPECT_EQ(absent.to_string(), "pubsub node does not exist: iq error");
  // Still found below further contexts.
  EXPECT_TRUE(is_absent_node(base::Error(absent).context("fetch").context("announce")));

  // The general condition here is only conflict; the marker comes from the second element, in the
  // pubsub errors namespace.
  const base::Error precondition = error_of(
      "<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "<precondition-not-met xmlns='http://jabber.org/protocol/pubsub#errors'/></error>");
  EXPECT_TRUE(is_precondition_not_met(precondition));
  EXPECT_FALSE(is_absent_node(precondition));
  EXPECT_EQ(precondition.to_string(),
            "pubsub node configuration does not meet the publish precondition: iq error");

  // The same element name in another namespace must not count, and the error then keeps its text
  // without a prefix.
  const base::Error other = error_of(
      "<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
      "<precondition-not-met xmlns='urn:other'/></error>");
  EXPECT_FALSE(is_precondition_not_met(other));
  EXPECT_FALSE(is_absent_node(other));
  EXPECT_EQ(other.to_string(), "iq error");
  // A null condition is a valid argument and simply does not match.
  EXPECT_FALSE(is_pubsub_precondition(nullptr));

  EXPECT_EQ(AbsentNode{}.to_string(), "pubsub node does not exist");
  EXPECT_EQ(PreconditionNotMet{}.to_string(),
            "pubsub node configuration does not meet the publish precondition");
}

TEST(PubsubHelpers, DeviceIdChoice) {
  const std::vector<std::uint32_t> taken = {5, 9};
  struct IdCase {
    std::uint32_t candidate;
    bool available;
  };
  // Walks the edges of the range: 0 lies below it, 1 and 2147483647 are its ends, and 2147483648
  // and 4294967295 lie above it. 5 is within the range but already taken.
  for (auto c : {IdCase{0, false}, IdCase{1, true}, IdCase{5, false}, IdCase{2147483647u, true},
                 IdCase{2147483648u, false}, IdCase{4294967295u, false}}) {
    EXPECT_EQ(device_id_is_available(c.candidate, taken), c.available) << c.candidate;
  }
  // The bytes are the element alone, with no XML declaration before it and no terminating zero
  // after it.
  const auto bytes = element_to_bytes(Element("a", "urn:a"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<a xmlns=\"urn:a\"/>");
}

}  // namespace pubsub_test
}  // namespace
