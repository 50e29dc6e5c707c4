/*
 * Renders small Markdown texts through `render_markdown` and compares the HTML byte for byte,
 * which pins the parser options and the escaping of raw HTML.
 */
#include <gtest/gtest.h>

#include "tessarin_core/format.hpp"

namespace {

using tessarin_core::format::render_markdown;

// Both views point at string literals, so they stay valid for the whole run.
struct Case {
  std::string_view markdown;
  std::string_view html;
};

// `<script>` at a line start is an HTML block and gets no `<p>`, while `<b>` is inline and stays
// inside its paragraph.
TEST(RenderMarkdown, CommonMarkWithStrikeThrough) {
  const Case kCases[] = {
      {"**bold** and *em*", "<p><strong>bold</strong> and <em>em</em></p>\n"},
      // Soft line breaks stay soft.
      {"one\ntwo", "<p>one\ntwo</p>\n"},
      {"~~gone~~ ~kept~", "<p><del>gone</del> ~kept~</p>\n"},
      {"# Title\n\n> quoted", "<h1>Title</h1>\n<blockquote>\n<p>quoted</p>\n</blockquote>\n"},
      {"```rust\nlet a = 1 < 2;\n```",
       "<pre><code class=\"language-rust\">let a = 1 &lt; 2;\n</code></pre>\n"},
      {"[x](https://e.example/) ![i](https://e.example/i.png)",
       "<p><a href=\"https://e.example/\">x</a> <img src=\"https://e.example/i.png\" "
       "alt=\"i\" /></p>\n"},
      // Raw HTML is text; tables are not an enabled extension.
      {"a <b>x</b>", "<p>a &lt;b&gt;x&lt;/b&gt;</p>\n"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
      {"| a |\n|---|\n| 1 |", "<p>| a |\n|---|\n| 1 |</p>\n"},
      {"", ""},
  };
  // A mismatch doesn't stop the loop, and the streamed Markdown tells which row failed.
  for (const auto& c : kCases) EXPECT_EQ(render_markdown(c.markdown), c.html) << c.markdown;
}

}  // namespace
