/*
 * Exercises the element tree from both ends: trees built in code are compared with exact XML text,
 * and parsed text is compared with the expected tree. Several tests close the loop by serialising,
 * parsing and comparing again, so a change to either direction shows up. The remaining ones cover
 * attribute conversion, child lookup and copying. ASSERT guards a parse result before it is
 * dereferenced; EXPECT lets the other checks go on.
 */
#include "xmpp/element.hpp"

#include <gtest/gtest.h>

#include <ranges>

#include "xmpp/ns.hpp"

namespace {

using xmpp::Element;

const std::string kClient(xmpp::ns::kClient);

// A message with three attributes and three children: one in its own namespace and two in others,
// so both the inherited and the redeclared default namespace occur. Each call in the chain acts on
// a temporary and uses the && overloads, so the tree is moved into the result.
Element sample_message() {
  return Element("message", kClient)
      .set_attr("to", "juliet@example.com/balcony")
      .set_attr("type", "chat")
      .set_attr("xml:lang", "en")
      .append(Element("body", kClient).append_text("Art thou <not> Romeo & a Montague?"))
      .append(Element("markable", "urn:xmpp:chat-markers:0"))
      .append(Element("reply", "urn:xmpp:reply:0").set_attr("id", "m1").set_attr("to", "r@x"));
}

TEST(Element, SerialisesNamespacesOnlyWhereTheyChange) {
  EXPECT_EQ(sample_message().to_string(),
            "<message xmlns=\"jabber:client\" to=\"juliet@example.com/balcony\" type=\"chat\" "
            "xml:lang=\"en\"><body>Art thou &lt;not&gt; Romeo &amp; a Montague?</body>"
            "<markable xmlns=\"urn:xmpp:chat-markers:0\"/>"
            "<reply xmlns=\"urn:xmpp:reply:0\" id=\"m1\" to=\"r@x\"/></message>");
  // Inside a jabber:client stream the stanza needs no declaration of its own.
  EXPECT_TRUE(sample_message()
                  .to_string({.default_ns = xmpp::ns::kClient})
                  .starts_with("<message to=\"juliet@example.com/balcony\""));
  // A child without namespace inside one with a namespace must undeclare the default.
  EXPECT_EQ(Element("a", "urn:a").append(Element("b", "")).to_string(),
            "<a xmlns=\"urn:a\"><b xmlns=\"\"/></a>");
}

TEST(Element, MixedContentKeepsItsOrder) {
  auto p = Element("p", "urn:x")
               .append_text("one ")
               .append(Element("em", "urn:x").append_text("two"))
               .append_text(" three")
               .append_text(" four");
  ASSERT_EQ(p.nodes().size(), 3u);  // adjacent text merges
  // The two spaces come from "one " and " three", which meet once the em element between them is
  // left out.
  EXPECT_EQ(p.text(), "one  three four");
  EXPECT_EQ(p.to_string(), "<p xmlns=\"urn:x\">one <em>two</em> three four</p>");
}

TEST(Element, EscapesAndReplacesWhatXmlCannotCarry) {
  // One input with its expected form in each context. An empty attr means the exact attribute
  // checks are skipped for that case.
  struct Case {
    std::string input;
    std::string text;  // as element text
    std::string attr;  // as attribute value
  };
  // The input with a zero byte passes its length, 9, because the literal alone would end at that
  // byte. Its expected strings are split before "bell" because the b would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"a&b<c>d\"e'", "a&amp;b&lt;c&gt;d\"e'", "a&amp;b&lt;c&gt;d&quot;e'"},
      {"t\tn\nr\r", "t\tn\nr&#13;", "t&#9;n&#10;r&#13;"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD",
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      // invalid UTF-8: lone continuation, overlong, surrogate, truncated, past U+10FFFF
      {"\x80|\xC0\xAF|\xED\xA0\x80|\xE2\x82|\xF4\x90\x80\x80",
       "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       ""},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // U+FFFF is no XML char
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Element("e", "").append_text(c.input).to_string(), "<e>" + c.text + "</e>");
    if (!c.attr.empty()) {
      EXPECT_EQ(Element("e", "").set_attr("a", c.input).to_string(), "<e a=\"" + c.attr + "\"/>");
    }
    // Whatever went in, what comes out parses back to what was written.
    auto back =
        Element::parse(Element("e", "").set_attr("a", c.input).append_text(c.input).to_string());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Compared with the parsed expectation rather than with c.input, since a replaced byte does
    // not come back as it was.
    EXPECT_EQ(back->text(), Element::parse("<e>" + c.text + "</e>")->text());
    if (!c.attr.empty()) {
      EXPECT_EQ(back->attr("a"), Element::parse("<e a=\"" + c.attr + "\"/>")->attr("a"));
    }
  }
}

TEST(Element, RoundTripsThroughParse) {
  // Adds what the sample lacks: an attribute in a foreign namespace, a nested child that shares
  // its parent's namespace, and text whose leading and doubled spaces must survive.
  auto original =
      sample_message()
          .set_attr("{urn:example:attrs}flag", "1")
          .append(Element("x", "jabber:x:data").append(Element("field", "jabber:x:data")))
          .append(Element("plain", "").append_text(" spaced  text "));
  auto parsed = Element::parse(original.to_string());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // Equality covers attribute order and the division into nodes, so this is stricter than
  // comparing the text.
  EXPECT_EQ(*parsed, original);
  EXPECT_EQ(parsed->to_string(), original.to_string());
}

TEST(Element, ParseResolvesPrefixesAndNamesAttributes) {
  auto e = Element::parse(
      "<?xml version='1.0'?>"
      "<s:wrap xmlns:s='urn:s' xmlns='urn:d' xmlns:o='urn:o' xml:lang='de' o:kind='k' plain='p'>"
      "<inner/><s:other/><![CDATA[<raw & text>]]></s:wrap>");
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_TRUE(e->is("wrap", "urn:s"));
  EXPECT_EQ(e->attr("xml:lang"), "de");
  EXPECT_EQ(e->attr("{urn:o}kind"), "k");
  EXPECT_EQ(e->attr("plain"), "p");
  // The three are xml:lang, o:kind and plain.
  EXPECT_EQ(e->attrs().size(), 3u);  // declarations are not attributes
  EXPECT_NE(e->child("inner", "urn:d"), nullptr);
  EXPECT_NE(e->child("other", "urn:s"), nullptr);
  EXPECT_EQ(e->text(), "<raw & text>");
  // The source prefixes are gone: wrap declares urn:s as its default, other inherits it and inner
  // switches to urn:d. The prefix o becomes the generated ns0, and the CDATA section comes back as
  // escaped text.
  EXPECT_EQ(e->to_string(),
            "<wrap xmlns=\"urn:s\" xml:lang=\"de\" xmlns:ns0=\"urn:o\" ns0:kind=\"k\" plain=\"p\">"
            "<inner xmlns=\"urn:d\"/><other/>&lt;raw &amp; text&gt;</wrap>");
}

TEST(Element, AttributeNamespacesRoundTripWhateverTheyHold) {
  struct Case {
    const char* name;
    const char* xml;
    const char* attr;  // the attribute's name as parsed
  };
  // In the second and third cases the namespace holds a brace of its own. Splitting at the first
  // brace would make "b}kind" the local name in the second, and would move markup into the name in
  // the third.
  const Case cases[] = {
      {"plain namespace", "<e xmlns='urn:d' xmlns:p='urn:o' p:kind='k'/>", "{urn:o}kind"},
      {"namespace holding a brace", "<e xmlns='urn:d' xmlns:p='urn:a}b' p:kind='k'/>",
       "{urn:a}b}kind"},
      {"namespace holding markup after a brace",
       "<e xmlns='urn:d' xmlns:p='urn:a}x=&quot;1&quot;/&gt;&lt;evil xmlns=&quot;urn:e&quot;/&gt;"
       "&lt;e y=&quot;' p:kind='k'/>",
       "{urn:a}x=\"1\"/><evil xmlns=\"urn:e\"/><e y=\"}kind"},
  };
  for (const auto& c : cases) {
    auto parsed = Element::parse(c.xml);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->attr(c.attr), "k") << c.name;
    const std::string written = parsed->to_string();
    auto again = Element::parse(written);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << written;
    EXPECT_EQ(*again, *parsed) << c.name << ": " << written;
    // The source element has no children, so a child here would mean that part of the namespace
    // was read as markup.
    EXPECT_TRUE(again->children().empty()) << c.name << ": " << written;
  }
  // A name made in code with markup after the brace is written escaped, never as markup.
  auto made = Element("e", "urn:d").set_attr("{urn:o}k\"/><evil/><x y=\"", "v").to_string();
  EXPECT_EQ(made.find("<evil"), std::string::npos) << made;
}

TEST(Element, ParseRefusesBadDocuments) {
  // In order: empty input, an unclosed element, a mismatched end tag, two roots, an undeclared
  // prefix, a document type, an undeclared entity, a processing instruction, a comment and
  // malformed UTF-8.
  const char* bad[] = {
      "",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "<p:a/>",
      "<!DOCTYPE a><a/>",
      "<a>&nbsp;</a>",
      "<a><?pi x?></a>",
      "<a><!-- c --></a>",
      "<a>\xC0\xAF</a>",
  };
  for (const char* xml : bad) {
    auto e = Element::parse(xml);
    EXPECT_FALSE(e.has_value()) << xml;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!e) {
      EXPECT_TRUE(e.error().message().starts_with("invalid XML: ")) << e.error().message();
    }
  }
  std::string nested;
  for (int i = 0; i < 65; ++i) nested += "<a>";
  for (int i = 0; i < 65; ++i) nested += "</a>";
  EXPECT_FALSE(Element::parse(nested).has_value());
  // Dropping 3 characters in front and 4 at the end removes one "<a>" and one "</a>", which leaves
  // 64 balanced pairs of the 65.
  EXPECT_TRUE(Element::parse(nested.substr(3, nested.size() - 7)).has_value());  // 64 levels
}

TEST(Element, AttributeAccessors) {
  auto e = Element("e", "")
               .set_attr("n", "42")
               .set_attr("neg", "-7")
               .set_attr("bad", "4x")
               .set_attr("empty", "")
               .set_attr("yes", "true")
               .set_attr("zero", "0");
  EXPECT_EQ(e.attr_as<int>("n"), 42);
  EXPECT_EQ(e.attr_as<int>("neg"), -7);
  // An unsigned conversion accepts no minus sign, so the value is refused rather than wrapped
  // around.
  EXPECT_EQ(e.attr_as<unsigned>("neg"), std::nullopt);
  EXPECT_EQ(e.attr_as<std::uint8_t>("n"), 42);
  // Conversion stops at the x, short of the end, and a partly numeric value counts as no value.
  EXPECT_EQ(e.attr_as<int>("bad"), std::nullopt);
  EXPECT_EQ(e.attr_as<int>("empty"), std::nullopt);
  EXPECT_EQ(e.attr_as<int>("missing"), std::nullopt);
  EXPECT_EQ(e.attr_as<bool>("yes"), true);
  EXPECT_EQ(e.attr_as<bool>("zero"), false);
  EXPECT_EQ(e.attr_as<bool>("n"), std::nullopt);
  EXPECT_EQ(e.attr("empty"), "");  // present but empty is not absent
  EXPECT_EQ(e.attr("missing"), std::nullopt);

  e.set_attr("n", "43");  // replaced in place
  // Still at index 0: replacing a value does not move the attribute to the end.
  EXPECT_EQ(e.attrs()[0], (xmpp::Attribute{"n", "43"}));
  EXPECT_TRUE(e.remove_attr("n"));
  EXPECT_FALSE(e.remove_attr("n"));
  EXPECT_EQ(e.attrs().front().name, "neg");
}

TEST(Element, ChildAccessors) {
  // Three body elements, two in jabber:client and one in urn:other, separate lookup by name and
  // namespace from lookup by name alone.
  auto e = Element::parse(
               "<m xmlns='jabber:client'>text<body>one</body><x xmlns='urn:a'/>"
               "<body xml:lang='de'>zwei</body><body xmlns='urn:other'>three</body>tail</m>")
               .value();
  // The first match wins, although "zwei" has the same name and namespace.
  EXPECT_EQ(e.child_text("body", kClient), "one");
  EXPECT_EQ(e.child_text("missing", kClient), std::nullopt);
  // The name matches, but x is in urn:a.
  EXPECT_EQ(e.child("x", kClient), nullptr);
  EXPECT_EQ(e.text(), "texttail");

  auto names = [](const xmpp::ElementRange& r) {
    std::vector<std::string> out;
    for (const auto& c : r) out.push_back(c.name() + "/" + c.text());
    return out;
  };
  EXPECT_EQ(names(e.children()),
            (std::vector<std::string>{"body/one", "x/", "body/zwei", "body/three"}));
  EXPECT_EQ(names(e.children("body", kClient)),
            (std::vector<std::string>{"body/one", "body/zwei"}));
  EXPECT_EQ(names(e.children_named("body")).size(), 3u);
  EXPECT_TRUE(e.children("none", kClient).empty());
  static_assert(std::ranges::forward_range<xmpp::ElementRange>);
  // The range is a temporary. The iterator may outlive it because ElementRange is marked as
  // borrowed; without that, find_if would return a dangling marker and the next line would not
  // compile.
  auto found =
      std::ranges::find_if(e.children(), [](const Element& c) { return c.ns() == "urn:a"; });
  EXPECT_EQ(found->name(), "x");

  // A child reached through the mutable accessor can be changed in place.
  e.child("x", "urn:a")->set_attr("k", "v");
  EXPECT_EQ(e.child("x", "urn:a")->attr("k"), "v");
}

TEST(Element, CopiesAreIndependentAndMovesCheap) {
  Element a = sample_message();
  Element b = a;
  // Changes a grandchild-level text in b, which would also show in a if the copy shared its nodes.
  b.child("body", kClient)->append_text("!");
  EXPECT_NE(a, b);
  Element c = std::move(b);
  EXPECT_TRUE(c.child_text("body", kClient)->ends_with("?!"));
  // A growing vector moves its elements only when the move cannot throw, and otherwise copies
  // them, which here would mean whole subtrees.
  static_assert(std::is_nothrow_move_constructible_v<Element>);
}

}  // namespace
