#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_core/format.hpp"

namespace {
namespace links_test {

namespace format = tessarin_core::format;
using format::LinkClass;

TEST(Links, LinkifyToHtml) {
  struct Case {
    std::string text;
    std::string html;
  };
  const Case cases[] = {
      {"see https://example.org/a.",
       "see <a href=\"https://example.org/a\" rel=\"noopener "
       "noreferrer\">https://example.org/a</a>."},
      // A closing parenthesis stays when the URL opened one.
      {"(https://e.example/wiki/A_(b))",
       "(<a href=\"https://e.example/wiki/A_(b)\" rel=\"noopener "
       "noreferrer\">https://e.example/wiki/A_(b)</a>)"},
      {"'https://e.example/x' and https://e.example/y'",
       "'<a href=\"https://e.example/x\" rel=\"noopener noreferrer\">https://e.example/x</a>' "
       "and <a href=\"https://e.example/y'\" rel=\"noopener "
       "noreferrer\">https://e.example/y'</a>"},
      {"mail mailto:juliet@capulet.lit now",
       "mail <a href=\"mailto:juliet@capulet.lit\" rel=\"noopener "
       "noreferrer\">juliet@capulet.lit</a> now"},
      {"XMPP:romeo@montague.lit?message",
       "<a href=\"XMPP:romeo@montague.lit?message\" rel=\"noopener "
       "noreferrer\">romeo@montague.lit?message</a>"},
      {"at geo:48.2,16.37;u=10 ok",
       "at <a href=\"geo:48.2,16.37;u=10\" rel=\"noopener noreferrer\">geo:48.2,16.37;u=10</a> ok"},
      // Schemes outside the list stay text; so do chat addresses here.
      {"javascript://x%0Aalert(1)", "javascript://x%0Aalert(1)"},
      {"write romeo@montague.lit", "write romeo@montague.lit"},
      // Bare domains: common top-level domains, others with a path, no public suffix never.
      {"go to example.com, or shop.de!",
       "go to <a href=\"https://example.com\" rel=\"noopener noreferrer\">example.com</a>, or "
       "<a href=\"https://shop.de\" rel=\"noopener noreferrer\">shop.de</a>!"},
      {"example.coop and example.coop/post",
       "example.coop and <a href=\"https://example.coop/post\" rel=\"noopener "
       "noreferrer\">example.coop/post</a>"},
      {"a.github.io/x github.io/x file.txt e.g. v1.2",
       "<a href=\"https://a.github.io/x\" rel=\"noopener noreferrer\">a.github.io/x</a> "
       "github.io/x file.txt e.g. v1.2"},
      // A domain far on in a text, at the end of a long run of host characters, and domains
      // repeated with others between them.
      {std::string(40, 'w') + " " + std::string(40, 'x') + "-a.example.com",
       std::string(40, 'w') + " <a href=\"https://" + std::string(40, 'x') +
           "-a.example.com\" rel=\"noopener noreferrer\">" + std::string(40, 'x') +
           "-a.example.com</a>"},
      {"a.com a.zzz a.com",
       "<a href=\"https://a.com\" rel=\"noopener noreferrer\">a.com</a> a.zzz "
       "<a href=\"https://a.com\" rel=\"noopener noreferrer\">a.com</a>"},
      // An ampersand in a URL is one ampersand in the target and in the text.
      {"https://e.example/?a=1&amp;b=2",
       "<a href=\"https://e.example/?a=1&amp;amp;b=2\" rel=\"noopener "
       "noreferrer\">https://e.example/?a=1&amp;amp;b=2</a>"},
      // A colon or an at sign that starts no link, then links after it; a lead that is not
      // ASCII.
      {"x: y@ z https://e.example/p",
       "x: y@ z <a href=\"https://e.example/p\" rel=\"noopener "
       "noreferrer\">https://e.example/p</a>"},
      {"a:b \u00e9mailto:j@c.lit",
       "a:b \u00e9<a href=\"mailto:j@c.lit\" rel=\"noopener noreferrer\">j@c.lit</a>"},
      {"1 < 2 & \"q\"\nline", "1 &lt; 2 &amp; \"q\"<br>line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format::linkify_to_html(c.text), c.html) << c.text;
}

TEST(Links, ClassifyLink) {
  const format::KnownJids known{"juliet@capulet.lit"};
  struct Case {
    std::string_view candidate;
    LinkClass kind;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://e.example", LinkClass::Verbatim, ""},
      {"tessarin-address:x@y.z", LinkClass::Address, ""},  // no "://": an address shape
      {"Tessarin-Address://x", LinkClass::Verbatim, ""},
      {"file:///etc/passwd", LinkClass::NotALink, ""},
      {"xmpp:juliet@capulet.lit", LinkClass::StripScheme, "juliet@capulet.lit"},
      {"MailTo:a@b.c", LinkClass::StripScheme, "a@b.c"},
      {"geo:1,2", LinkClass::Verbatim, ""},
      {"example.com", LinkClass::BareDomain, ""},
      {"romeo@montague.lit", LinkClass::Address, ""},
      {"juliet@capulet.lit/balcony", LinkClass::KnownFullJid, ""},
      {"romeo@montague.lit/orchard", LinkClass::NotALink, ""},
  };
  for (const auto& c : cases) {
    const auto link = format::classify_link(c.candidate, known);
    EXPECT_EQ(link.kind, c.kind) << c.candidate;
    EXPECT_EQ(link.shown, c.shown) << c.candidate;
  }
  EXPECT_EQ(format::classify_link("juliet@capulet.lit/balcony", {}).kind, LinkClass::NotALink);
}

TEST(Links, Anchor) {
  EXPECT_EQ(format::anchor("https://e.example/a b\"'<>\u00e9", "x<y\"z'&"),
            "<a href=\"https://e.example/a%20b%22&#x27;%3C%3E%C3%A9\">x&lt;y&quot;z&#39;&amp;</a>");
  // An address literal in brackets only has its ampersands escaped.
  EXPECT_EQ(format::anchor("http://[::1]/a b&c", "t"), "<a href=\"http://[::1]/a b&amp;c\">t</a>");
  // Controls that reorder text are encoded in the shown text as in the href.
  EXPECT_EQ(
      format::anchor("https://e.example/\u202Efdp.exe", "https://e.example/\u202Efdp.exe"),
      "<a href=\"https://e.example/%E2%80%AEfdp.exe\">https://e.example/%E2%80%AEfdp.exe</a>");
}

TEST(Links, SplitTrailingPunctuation) {
  struct Case {
    std::string_view uri;
    std::string_view lead;
    std::string_view link;
  };
  const Case cases[] = {
      {"https://e.example/a.,;:!?", "", "https://e.example/a"},
      {"https://e.example/(a))", "", "https://e.example/(a)"},
      {"https://e.example/[a]]).", "", "https://e.example/[a]"},
      {"https://e.example/a'", " ", "https://e.example/a'"},
      {"https://e.example/a'", "'", "https://e.example/a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [link, trailing] = format::split_trailing_punct(c.uri, c.lead);
    EXPECT_EQ(link, c.link) << c.uri;
    EXPECT_EQ(std::string(link) + std::string(trailing), c.uri);
  }
}

TEST(Links, ScanLeavesMarkdownDestinationsToMarkdown) {
  std::vector<std::string> links;
  format::scan_links("[x](https://a.example/) https://b.example/", [&](const auto& piece) {
    if (piece.kind == format::LinkPiece::Kind::Link) links.emplace_back(piece.text);
  });
  EXPECT_EQ(links, std::vector<std::string>{"https://b.example/"});
}

}  // namespace links_test
}  // namespace
