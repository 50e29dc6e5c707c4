/*
 * Checks that roster exchanges are read, refused as a whole and written back. The parse helper
 * narrows the outcome of from_xml to a record or an error, so the mismatch case calls from_xml
 * directly.
 */
#include "xmpp/xep/0144_roster_item_exchange.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using xmpp::test_support::xml;
using xmpp::xep::rosterx::RosterExchange;

// The record, or the error; a mismatch fails the test.
base::Result<RosterExchange> parse(xmpp::Element element) {
  auto read = RosterExchange::from_xml(std::move(element));
  if (auto* error = std::get_if<base::Error>(&read)) return *error;
  // A failed EXPECT_TRUE does not leave the function, so the code below still has to return
  // something for a mismatch.
  EXPECT_TRUE(std::holds_alternative<RosterExchange>(read)) << "mismatch";
  if (auto* value = std::get_if<RosterExchange>(&read)) return *value;
  return base::fail("mismatch");
}

TEST(RosterExchange, ReadsItemsAndGroups) {
  auto x =
      parse(xml("<x xmlns='http://jabber.org/protocol/rosterx'>\n"
                "  <item action='add' jid='Rosencrantz@Denmark.lit' name='Rosencrantz'>"
                "<group> Visitors </group><group>a<b/>c</group></item>\n"
                "  <item action='ADD' jid='guildenstern@denmark.lit' name=''/>"
                "  <item xmlns='urn:other' action='add' jid='x@y'/><foo/>"
                "</x>"));
  ASSERT_TRUE(x.has_value()) << x.error().to_string();
  // The exchange has four child elements, but the item in urn:other and the foo element are
  // skipped.
  ASSERT_EQ(x->items.size(), 2u);
  EXPECT_EQ(x->items[0].action, "add");
  // The JID is lower-cased on reading, while the action "ADD" below keeps its capitals.
  EXPECT_EQ(x->items[0].jid.str(), "rosencrantz@denmark.lit");
  EXPECT_EQ(x->items[0].name, "Rosencrantz");
  // The spaces around the group name stay, and the b element between "a" and "c" adds nothing to
  // the text.
  EXPECT_EQ(x->items[0].groups, (std::vector<std::string>{" Visitors ", "ac"}));
  EXPECT_EQ(x->items[1].action, "ADD");
  EXPECT_EQ(x->items[1].name, "");
}

TEST(RosterExchange, OneBadItemFailsTheWholeExchange) {
  struct Case {
    std::string_view item;
    // Empty when just the failure counts and the message is not compared.
    std::string_view error;
  };
  const Case cases[] = {
      {"<item/>", "Required attribute field 'action' on RosterXItem element missing."},
      {"<item action='add'/>", "Required attribute field 'jid' on RosterXItem element missing."},
      {"<item action='add' jid='a@b/res'/>", ""},
      {"<item action='add' jid=''/>", ""},
      {"<item action='add' jid='a@b'>words</item>", "Unexpected text content"},
  };
  for (const auto& c : cases) {
    // A good item stands before the bad one, so the failure shows that items already read do not
    // rescue the exchange.
    auto x =
        parse(xml("<x xmlns='http://jabber.org/protocol/rosterx'>"
                  "<item action='add' jid='ok@b'/>" +
                  std::string(c.item) + "</x>"));
    ASSERT_FALSE(x.has_value()) << c.item;
    if (!c.error.empty()) {
      EXPECT_EQ(x.error().message(), c.error);
    }
  }
  // An x of another namespace is no error: it comes back unchanged inside a Mismatch.
  const auto conference = xml("<x xmlns='jabber:x:conference' jid='r@c'/>");
  EXPECT_EQ(RosterExchange::from_xml(conference),
            (xmpp::record::Read<RosterExchange>(xmpp::record::Mismatch{conference})));
}

TEST(RosterExchange, WritesItemsInOrderAndReadsThemBack) {
  // The first name is empty and the second absent, so the expected text has name="" on one item
  // and no name on the other.
  RosterExchange exchange{{
      {"add", xmpp::BareJid::parse("a@b").value(), "", {" g1 ", "g2"}},
      {"delete", xmpp::BareJid::parse("c@d").value(), std::nullopt, {}},
  }};
  EXPECT_EQ(exchange.to_element().to_string(),
            R"(<x xmlns="http://jabber.org/protocol/rosterx">)"
            R"(<item action="add" jid="a@b" name=""><group> g1 </group><group>g2</group></item>)"
            R"(<item action="delete" jid="c@d"/></x>)");
  EXPECT_EQ(parse(exchange.to_element()), exchange);
  EXPECT_EQ(RosterExchange{}.to_element().to_string(),
            R"(<x xmlns="http://jabber.org/protocol/rosterx"/>)");
}

}  // namespace
