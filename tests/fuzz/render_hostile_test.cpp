// Hostile input through the three ways text becomes rich text: every output must be valid UTF-8
// and inside the policy.

#include <gtest/gtest.h>

#include <string>

#include "render_fuzz.hpp"
#include "tessarin_core/format.hpp"

namespace {

namespace format = tessarin_core::format;

// Runs a table of hostile bodies through the fuzzer's own check, then pins exact output for cases
// that the general policy cannot tell apart: encoded direction controls, bodies too long for
// Markdown, placeholder characters typed by a sender and nesting past the depth limit. The long
// inputs are built by repeating a short part, which also keeps the sizes readable beside the
// limits they are meant to pass.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(RenderHostileInput, StaysInsideThePolicy) {
  // The entries mix disguised script links, unclosed or deeply nested markup, long repetitions,
  // broken UTF-8 and special characters. The last one is given an explicit length because a plain
  // literal would end at its first zero byte.
  const std::string kinds[] = {
      "[x](javascript:alert(1))",
      "[x](\x01\x02javascript:alert(1)) [y](<\x1f javascript:alert(1)>)",
      "[x](<java\tscript:alert(1)>) <a href='java&#x09;script:alert(1)'>t</a>",
      "[x](&#106;avascript:alert(1)) [y](javascript&colon;alert(1))",
      "[x](data:text/html;base64,PHNjcmlwdD4=) ![i](data:image/png;base64,AAAA)",
      "<a href=\"javascript:alert(1)\">x</a> <script>alert(1)</script> <img src=x onerror=y()>",
      "<iframe src='https://e.example'></iframe><style>*{}</style><svg onload=x()>",
      std::string(50000, '>') + " deep",
      repeat("<b>", 20000) + "x",
      repeat("<div><span title='a'>", 30000),
      repeat("[a](", 40000),
      repeat("+a", 40000) + "@b.cd",
      repeat("https://e.example/p?q=1&amp;r ", 36000),  // over 1 MiB
      repeat("a.com ", 70000),
      repeat("`", 5000) + repeat("x`", 5000),
      repeat("<!--", 20000) + "-->",
      repeat("Alice bob ", 7000),
      "\xff\xfe abc \xc3\x28 https://e.example/\xff \xed\xa0\x80 \xf4\x90\x80\x80 @Alice",
      "x \U000F0000 y \U000FFFFD z \U000F0001 https://e.example/",
      "https://e.example/\u202Efdp.exe xmpp:a@b.c/\u2066x \u061C",
      "```\n" + repeat("@Alice https://e.example/ ", 1000),
      std::string("nul\0byte https://e.example/\0", 29),
  };
  for (const auto& input : kinds) {
    // EXPECT lets the remaining inputs run after a failure, and only the first 80 bytes are
    // printed because some inputs are very long.
    EXPECT_EQ(render_fuzz::check_input(input), "") << input.substr(0, 80);
  }
}

// U+202E reverses the display order of what follows, so "fdp.exe" would look like "exe.pdf". Its
// UTF-8 bytes E2 80 AE must appear percent-encoded in the visible text as well as in the target.
TEST(RenderHostileInput, BidiControlsInLinksAreEncoded) {
  const std::string html = format::linkify_to_html("https://e.example/\u202Efdp.exe");
  EXPECT_EQ(html,
            "<a href=\"https://e.example/%E2%80%AEfdp.exe\" rel=\"noopener "
            "noreferrer\">https://e.example/%E2%80%AEfdp.exe</a>");
}

TEST(RenderHostileInput, BodiesPastTheMarkdownLimitRenderAsLinkifiedText) {
  const tessarin_core::models::RoomOccupants occupants;
  const format::NickHighlighter highlighter;
  const std::string body = repeat("**a** https://e.example/ ", 3000);
  // The part has 25 bytes, so the body has 75000. Should the limit ever rise above that, this
  // stops the test instead of letting it check the ordinary Markdown path.
  ASSERT_GT(body.size(), format::kMaxMarkdownBytes);
  const auto blocks = format::MessageRenderer(occupants, highlighter, {}).render(body, {});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, format::linkify_to_html(body));
  EXPECT_TRUE(blocks[0].text.starts_with("**a** <a href=\"https://e.example/\""));
}

// The character typed in the body must come out as U+FFFD, while the real link beside it is still
// rendered.
TEST(RenderHostileInput, PlaceholderCharactersInABodyAreNotSplices) {
  const tessarin_core::models::RoomOccupants occupants;
  const format::NickHighlighter highlighter;
  const auto blocks = format::MessageRenderer(occupants, highlighter, {})
                          .render("\U000F0000 https://e.example/", {});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text,
            "<p>\uFFFD <a href=\"https://e.example/\" rel=\"noopener "
            "noreferrer\">https://e.example/</a></p>\n");
}

TEST(RenderHostileInput, DeepNestingIsCutToText) {
  const std::string html = format::sanitize_html(repeat("<b>", 300) + "x");
  // Of the 300 tags 256 stay markup, and the 257th is already escaped text.
  EXPECT_TRUE(html.starts_with(repeat("<b>", 256) + "&lt;b&gt;"));
  // The search starts at byte 768, just after 256 tags of three bytes, so it finds any later tag
  // that was left as markup.
  EXPECT_EQ(html.find("<b>", 256 * 3), std::string::npos);
}

}  // namespace
