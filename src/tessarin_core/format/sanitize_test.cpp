/*
 * Holds the sanitiser's two ways to one result. The first table states the exact output for
 * `sanitize_html` and `sanitize_parsed`; the later tables take the parser's output as the measure
 * and compare the single pass, where it gives a result, or `sanitize_html` with it. The last two
 * tests build their markup with `repeat` to go past the nesting limit, which the counts at the end
 * put at 256 open `<b>`. A change of output in one way has to be matched in the other, or the
 * comparisons fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessarin_core/format.hpp"
#include "tessarin_core/format/sanitize.hpp"

namespace {
namespace format_sanitize_test {

using tessarin_core::format::sanitize_html;
using tessarin_core::format::sanitize_parsed;
using tessarin_core::format::sanitize_well_formed;

// Both members view string literals, which last for the whole program, so the table copies no
// text.
struct Case {
  std::string_view html;
  std::string_view sanitised;
};

// Results are compared byte for byte, so the order of attributes counts too: `rel` comes last,
// after `href` or `title`. Links are judged by their decoded value: `
// Java&#x09;Script&#58;alert(1)` reads as a space, `Java`, a tab and `Script:alert(1)`, and loses
// its `href` while the element and its text stay. A character reference past U+10FFFF, such as
// `&#x110000;`, gives U+FFFD.
TEST(SanitizeHtml, KeepsOnlyTheAllowList) {
  const Case kCases[] = {
      // Scripts and styles go with their content; other elements leave their content.
      {"<p>Hi <script>alert(1)</script>there</p>", "<p>Hi there</p>"},
      {"<style>p { color: red }</style><b>x</b>", "<b>x</b>"},
      // What svg and math hold is read as HTML; their links are checked like any other.
      {"<svg><a href='https://e.example'><script>bad()</script>t</a></svg>",
       "<a href=\"https://e.example\" rel=\"noopener noreferrer\">t</a>"},
      {"<MATH><mi><a href='javascript:x'>m</a></mi><svgx>s</svgx></MATH>",
       "<a rel=\"noopener noreferrer\">m</a>s"},
      // Markup on which the parser library would abort.
      {"<svg><head><desc><select><select></svg>x", "x"},
      {"<table><math><mi t><![CDATA[<]]>&", "&amp;"},
      {"<h2>Head</h2><p><img src='https://t.example/p.png' onerror='y()' alt='alt'></p>",
       "Head<p></p>"},
      // An iframe's content is read as text.
      {"<iframe src='https://t.example/'><b>in</b></iframe><video src='v.mp4'>v</video>x",
       "&lt;b&gt;in&lt;/b&gt;vx"},
      {"<form><input value='x'><button onclick='go()'>Go</button></form>", "Go"},
      {"a<!-- secret -->b", "ab"},
      {"<blockquote><ul><li>a</li></ul><ol><li>b</li></ol></blockquote><del>d</del>"
       "<strong>s</strong><em>e</em><code>c</code>",
       "<blockquote><ul><li>a</li></ul><ol><li>b</li></ol></blockquote><del>d</del>"
       "<strong>s</strong><em>e</em><code>c</code>"},
      // Attributes: lang and title everywhere, color on font, nothing else.
      {"<p onclick='x()' class='c' id='i' style='color: red' title='t' lang='en'>a</p>",
       "<p title=\"t\" lang=\"en\">a</p>"},
      {"<font color='#ff0000' face='x'><b>@nick</b></font>",
       "<font color=\"#ff0000\"><b>@nick</b></font>"},
      {"<span color='red' xml:lang='de'>t</span>", "<span>t</span>"},
      {"<pre><code class='language-rust'>fn</code></pre>", "<pre><code>fn</code></pre>"},
      // Links: allowed schemes and relative targets stay, rel is always set.
      {"<a href='javascript:alert(1)'>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=' Java&#x09;Script&#58;alert(1)'>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href='data:text/html,x' title='d'>x</a>",
       "<a title=\"d\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href='HTTPS://e.example/' rel='opener' target='_blank'>x</a>",
       "<a href=\"HTTPS://e.example/\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href='tessarin-address:romeo@montague.lit'>r</a>",
       "<a href=\"tessarin-address:romeo@montague.lit\" rel=\"noopener noreferrer\">r</a>"},
      {"<a href='/page?a=1&amp;b=2#c:d'>r</a>",
       "<a href=\"/page?a=1&amp;b=2#c:d\" rel=\"noopener noreferrer\">r</a>"},
      // Serialisation: void elements, escaping, repaired markup.
      {"line<br/>two<hr></hr>three", "line<br>two<hr>three"},
      {"1 &lt; 2 &amp; 3 > 0 \"q\"&nbsp;", "1 &lt; 2 &amp; 3 &gt; 0 \"q\"&nbsp;"},
      {"<span title='say \"hi\" &amp; go'>x</span>",
       "<span title=\"say &quot;hi&quot; &amp; go\">x</span>"},
      {"<a href=\"'x\n</'><script>x</script>\">y</a>",
       "<a href=\"'x\n&lt;/'&gt;&lt;script&gt;x&lt;/script&gt;\" rel=\"noopener "
       "noreferrer\">y</a>"},
      {"&#106999999999999999; &#x110000;", "\uFFFD \uFFFD"},
      {"<p><b>bold<p>next", "<p><b>bold</b></p><p><b>next</b></p>"},
      {"", ""},
  };
  // The parser's way is asked directly as well, so that its output stays checked even for a case
  // that `sanitize_html` answers from the single pass.
  for (const auto& c : kCases) {
    EXPECT_EQ(sanitize_html(c.html), c.sanitised) << c.html;
    EXPECT_EQ(sanitize_parsed(c.html), c.sanitised) << c.html;
  }
}

// Checks where the single pass answers as well as what it answers. The final output alone would
// not show that the pass has stopped taking a form, since the parser's result is the same, so the
// table fixes that too.
TEST(SanitizeHtml, TheSinglePassGivesWhatTheParserGives) {
  struct Case {
    // The row with a NUL gives its length, 3 + 1 + 1 + 1 + 4 = 10, because a view made from a bare
    // literal would end at the NUL.
    std::string_view html;
    // True when `sanitize_well_formed` must give a result, false when it must give none.
    bool single_pass;
  };
  // Some rows mark a border: U+FDD0 is refused while U+FDCF passes, and tab and form feed pass, so
  // `\x7F` alone decides its row. `\x07` and `b` are separate literals because a hex escape takes
  // in every hex digit after it; joined, they would be the one byte 0x7B, a `{`.
  const Case kCases[] = {
      {"<p>a <strong>b</strong> <em>c</em> <del>d</del> <code>e &lt;&amp;&gt; &quot;</code></p>\n",
       true},
      {"<h2>Head</h2>\n<p><img src=\"x.png\" alt=\"i\" title=\"t\" /> &#39;q&#x27;</p>\n", true},
      {"<pre><code class=\"language-rust\">fn main() {}\n</code></pre>\n", true},
      {"<blockquote>\n<ol start=\"3\">\n<li>one<br />\ntwo</li>\n<li>\n<p>p</p>\n</li>\n</ol>\n"
       "</blockquote>\n<hr />\n",
       true},
      {"<p><a href=\"javascript:x\" title=\"&amp;\">l</a> <a href=\"https://e.example/?a=1&amp;b\">"
       "<font color=\"#8a56c2\"><b>@A\u00a0B</b></font></a></p>\n",
       true},
      {"<p>1 > 0 \"q\" &amp;lt; \u00a9</p>\n", true},
      // Forms the parser would rebuild or read otherwise: left to it.
      {"<p>a<p>b", false},
      {std::string_view("<p>a\0b</p>", 10), false},
      // Characters the parser writes as U+FFFD.
      {"<p>a\x07"
       "b</p>",
       false},
      {"<p>a\x7F\tb\fc</p>", false},
      {"<p>a\u0085b</p>", false},
      {"<p>a\uFDD0b</p>", false},
      {"<p>a\uFFFEb</p>", false},
      {"<p>a\U0001FFFFb</p>", false},
      {"<p>a\tb\fc \u00a0\u00FF\uFDCF\uFFFD\U0001F600</p>", true},
      {"<p><ul><li>x</li></ul></p>", false},
      {"<b><p>x</p></b>", false},
      {"<a href=\"a\"><a href=\"b\">x</a></a>", false},
      {"<li>x</li>", false},
      {"<pre>\nx</pre>", false},
      {"<p>&copy; &#169;</p>", false},
      {"<p>a\r\nb</p>", false},
      {"<P>x</P>", false},
      {"<p class='x'>y</p>", false},
      {"<p title=\"a\" title=\"b\">y</p>", false},
      {"<script>x</script>", false},
      {"<b>x", false},
      {"<b>x</i></b>", false},
      {"a < b", false},
  };
  for (const auto& c : kCases) {
    const auto single = sanitize_well_formed(c.html);
    EXPECT_EQ(single.has_value(), c.single_pass) << c.html;
    // A failed `EXPECT_EQ` does not end the test, so the result is read only when there is one.
    if (single) {
      EXPECT_EQ(*single, sanitize_parsed(c.html)) << c.html;
    }
    EXPECT_EQ(sanitize_html(c.html), sanitize_parsed(c.html)) << c.html;
  }
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The search resumes one byte after each hit, so overlapping matches count: `aa` is found twice in
// `aaa`. Neither `<b>` nor `&lt;b&gt;` can overlap itself or match the other, so the counts taken
// below are exact.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Past the nesting limit the single pass writes the start tags as text and meets the end tags
// left over as the parser does.
TEST(SanitizeHtml, DeepNestingTakesTheSinglePassToo) {
  namespace format = tessarin_core::format;
  // In the last row 260 `<em>` meet 270 end tags: 256 elements open, four start tags become text,
  // and 14 `</em>` are left with nothing to close, before the equally stray `</p>` and `</span>`.
  const std::string kCases[] = {
      format::message_markdown_html(std::string(300, '>')),
      format::message_markdown_html(std::string(300, '>') + " word"),
      format::message_markdown_html(repeat("- ", 200) + "item"),
      format::message_markdown_html(repeat("> ", 280) + "*em* **strong**\n\nnext"),
      repeat("<b>", 300) + "x" + repeat("</b>", 300),
      repeat("<em>", 260) + "<code>c</code>" + repeat("</em>", 270) + "</p></span>",
  };
  for (const auto& html : kCases) {
    const auto single = sanitize_well_formed(html);
    // This has to end the test on failure, since the next line reads the result. The message shows
    // only the first 60 bytes of these long inputs.
    ASSERT_TRUE(single.has_value()) << html.substr(0, 60);
    EXPECT_EQ(*single, sanitize_parsed(html)) << html.substr(0, 60);
  }
  // A heading's end tag or "</br>" past the limit is the parser's.
  for (const auto& html :
       {repeat("<b>", 257) + "</h1>", repeat("<b>", 257) + "</br>", repeat("<b>", 257) + "</p>"}) {
    // 257 start tags are one more than the limit, so each end tag comes right after the first
    // `<b>` written as text. Only the final result is fixed here, not which way gives it.
    EXPECT_EQ(sanitize_html(html), sanitize_parsed(html));
  }
}

// End tags of elements that are not open do not make room under the limit.
TEST(SanitizeHtml, StrayEndTagsDoNotLiftTheNestingLimit) {
  // If a stray end tag lowered the depth without closing an element, the `<b>` after it would be
  // let through each time.
  for (const std::string_view stray : {"</i>", "</p>", "</div>", "</blockquote>"}) {
    const std::string html = repeat("<b>", 256) + repeat(std::string(stray) + "<b>", 1000) + "x";
    const auto sanitised = sanitize_html(html);
    // The input holds 256 + 1000 = 1256 `<b>`. The first 256 fill the limit and the rest must come
    // out as text, so the two counts together also show that none is lost.
    EXPECT_EQ(count(sanitised, "<b>"), 256u) << stray;
    EXPECT_EQ(count(sanitised, "&lt;b&gt;"), 1000u) << stray;
  }
}

}  // namespace format_sanitize_test
}  // namespace
