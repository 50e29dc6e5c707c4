/*
 * Checks how Atom entries become posts, mostly with tables of XML fragments and expected fields.
 * Fragments pass through entry(), which wraps them in an Atom entry, and xml(), which parses them,
 * so a case states just the children it is about. Bodies are compared exactly, so the expectations
 * also pin the output of the sanitiser and the Markdown renderer.
 */
#include "tessarin_proto/ops/channel.hpp"

#include <gtest/gtest.h>

namespace tessarin_proto::ops::channel {
namespace {
namespace channel_test {

constexpr std::string_view kXhtmlDiv = "<div xmlns='http://www.w3.org/1999/xhtml'>";

xmpp::Element xml(const std::string& text) {
  auto element = xmpp::Element::parse(text);
  // EXPECT, since the fatal ASSERT macros need a void function; after a failed parse the test goes
  // on with an empty element.
  EXPECT_TRUE(element) << text;
  return element ? std::move(*element) : xmpp::Element();
}

// The post of an Atom entry with these children.
ChannelPost entry(std::string_view children, std::string id = "item-1") {
  // Atom is the default namespace here, so children inherit it unless they declare another.
  auto post = parse_atom_entry(std::move(id), xml("<entry xmlns='http://www.w3.org/2005/Atom'>" +
                                                  std::string(children) + "</entry>"));
  EXPECT_TRUE(post) << children;
  return post.value_or(ChannelPost{});
}

TEST(ChannelAtom, ContentPasses) {
  struct Case {
    std::string children;
    std::string_view body;
    std::string_view content_type;
    std::string_view summary;
  };
  // In the first case flattening trims the b element's text to "x", giving "world x!" in the
  // summary. Text is rendered as Markdown when wrap_markup rejects it, as with the unclosed br, or
  // finds no elements; its asterisks then stay in the summary. An entry's own summary is not
  // joined into one line, so A and B stay on separate lines.
  const Case kCases[] = {
      // XHTML wins over earlier content of other types; paragraphs become single spaces.
      {"<content type='text'>ignored</content><content type='xhtml'>" + std::string(kXhtmlDiv) +
           "<p>Hello</p><p>world <b> x </b>!<script>run()</script></p></div></content>",
       "<p>Hello</p><p>world <b> x </b>!</p>", "xhtml", "Hello world x!run()"},
      // Empty elements end where they stand, also those an HTML parser would leave open.
      {"<content type='xhtml'>" + std::string(kXhtmlDiv) +
           "<a name='top'/><p>x<br/>y<iframe src='https://v.example/'/></p><script/>"
           "<p>after</p></div></content>",
       "<a rel=\"noopener noreferrer\"></a><p>x<br>y</p><p>after</p>", "xhtml", "x y after"},
      {"<content type='html'>&lt;p&gt;One &amp;amp; only&lt;/p&gt;&lt;p "
       "onclick='x()'&gt;Two&lt;/p&gt;</content>",
       "<p>One &amp; only</p><p>Two</p>", "html", "One & only Two"},
      // HTML that is no XML is summarised as it stands.
      {"<content type='html'> &lt;p&gt;caf&amp;eacute;&lt;br&gt;ok </content>",
       " <p>café<br>ok </p>", "html", "<p>caf&eacute;<br>ok"},
      // Text holding an element is HTML; plain text is Markdown.
      {"<content type='text'> see &lt;b&gt;this&lt;/b&gt; &lt;img src='x'/&gt;</content>",
       "see <b>this</b> ", "text", "see this"},
      {"<content>Two *houses*\n  alike</content>", "<p>Two <em>houses</em>\nalike</p>\n", "text",
       "Two *houses* alike"},
      {"<content type='text/markdown'>**b** &lt;br&gt;</content>",
       "<p><strong>b</strong> &lt;br&gt;</p>\n", "text/markdown", "**b** <br>"},
      {"<content xmlns='urn:other'>elsewhere</content>", "", "", ""},
      // A summary of the entry is taken as it is.
      {"<summary> Short </summary><content>Long text</content>", "<p>Long text</p>\n", "text",
       "Short"},
      {"<summary type='xhtml'>" + std::string(kXhtmlDiv) + "<p>A</p><p>B</p></div></summary>", "",
       "", "A\nB"},
  };
  for (const auto& c : kCases) {
    auto post = entry(c.children);
    EXPECT_EQ(post.body, c.body) << c.children;
    EXPECT_EQ(post.content_type, c.content_type) << c.children;
    EXPECT_EQ(post.summary, c.summary) << c.children;
  }
}

TEST(ChannelAtom, SummaryIsCutAtTwoHundredCharacters) {
  struct Case {
    std::string text;
    std::string summary;
  };
  const std::string a199(199, 'a');
  // Each é takes two bytes in UTF-8, so these 200 characters show that the limit does not count
  // bytes.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  // With 199 letters, a space and b the text has 201 characters; the cut at 200 leaves a trailing
  // space, trimmed before the ellipsis. In the last case the white space first collapses to one
  // space.
  const Case kCases[] = {
      {a199 + "b", a199 + "b"}, {a199 + "bc", a199 + "b…"}, {e200, e200},
      {e200 + "é", e200 + "…"}, {a199 + " b", a199 + "…"},  {a199 + "\u2003\n b", a199 + "…"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(entry("<content type='text'>" + c.text + "</content>").summary, c.summary) << c.text;
  }
}

TEST(ChannelAtom, DatesAuthorsTitlesAndLinks) {
  struct Case {
    std::string_view children;
    std::int64_t published_ts;
  };
  // A blank published counts as missing, so updated is used, and 12:00 at +02:00 is 10:00 UTC. An
  // unreadable published still counts as present and gives 0 without trying updated.
  const Case kDates[] = {
      {"<published>2024-05-01T10:00:00Z</published><updated>2025-01-01T00:00:00Z</updated>",
       1714557600},
      {"<published> </published><updated>2024-05-01T12:00:00+02:00</updated>", 1714557600},
      {"<published>yesterday</published><updated>2024-05-01T10:00:00Z</updated>", 0},
      {"<published>2024-05-01T10:00:00</published>", 0},
      {"", 0},
  };
  for (const auto& c : kDates) EXPECT_EQ(entry(c.children).published_ts, c.published_ts);

  auto post = entry(
      "<title type='html'>&lt;b&gt;Act&lt;/b&gt; <i xmlns='urn:x'>I</i></title>"
      "<title>second</title><author><name> Romeo </name><uri>xmpp:romeo@montague.lit</uri>"
      "</author><link href='https://nor.example/'/><link rel='self' href='https://self.example/'/>"
      "<link rel='alternate' href='ftp://files.example/'/>"
      "<link rel='alternate' href='http://web.example/p'/>"
      "<link rel='alternate' href='https://later.example/'/>",
      "p7");
  EXPECT_EQ(post.id, "p7");
  EXPECT_EQ(post.title, "<b>Act</b>");
  EXPECT_EQ(post.author_name, "Romeo");
  EXPECT_EQ(post.author_jid, "romeo@montague.lit");
  // The earlier links fail in turn: no rel, rel self, then a scheme other than http or https.
  EXPECT_EQ(post.link, "http://web.example/p");

  EXPECT_EQ(entry("<author><uri>https://romeo.example/</uri></author>").author_jid, "");
  EXPECT_EQ(entry("<author><uri>xmpp:</uri></author>").author_jid, "");
  EXPECT_EQ(entry("<link href='https://nor.example/'/>").link, "");
  EXPECT_EQ(
      entry("<title type='xhtml'>" + std::string(kXhtmlDiv) + "a<b> b </b>c</div></title>").title,
      "abc");
}

TEST(ChannelAtom, OtherPayloadsAreNoPosts) {
  EXPECT_FALSE(parse_atom_entry("1", xml("<entry xmlns='urn:other'/>")));
  EXPECT_FALSE(parse_atom_entry("1", xml("<feed xmlns='http://www.w3.org/2005/Atom'/>")));
  EXPECT_FALSE(wrap_markup("<p>open"));
  // The li and br each add a line break; the buffer then already ends in one, so the div adds
  // none.
  EXPECT_EQ(flatten_text(*wrap_markup("x<li>one</li><br/><div>two</div>")), "x\none\ntwo");
}

TEST(ChannelAtom, PostsFromItems) {
  // Items 1 and 6 survive: the second has no id, 3 no payload, 4 a foreign entry, and 5 is itself
  // in another namespace. In 6 the leading text is passed over because the payload is the first
  // child element.
  auto posts = posts_from_items(
      xml("<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'>"
          "<item id='1'><entry xmlns='http://www.w3.org/2005/Atom'><title>One</title></entry>"
          "</item><item><entry xmlns='http://www.w3.org/2005/Atom'/></item><item id='3'/>"
          "<item id='4'><entry xmlns='urn:other'/></item>"
          "<item xmlns='urn:other' id='5'><entry xmlns='http://www.w3.org/2005/Atom'/></item>"
          "<item id='6'>text<entry xmlns='http://www.w3.org/2005/Atom'/></item>"
          "</items></pubsub>"));
  // Fatal, because the lines below index into the vector.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, "1");
  EXPECT_EQ(posts[0].title, "One");
  EXPECT_EQ(posts[1].id, "6");
  EXPECT_TRUE(posts_from_items(xml("<pubsub xmlns='http://jabber.org/protocol/pubsub'/>")).empty());
}

}  // namespace channel_test
}  // namespace
}  // namespace tessarin_proto::ops::channel
