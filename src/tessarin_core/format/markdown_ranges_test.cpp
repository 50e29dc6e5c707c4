#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_core/format/markdown.hpp"

namespace {
namespace markdown_ranges_test {

using tessarin_core::format::ByteRange;
using tessarin_core::format::unspliceable_ranges;

// The texts of the ranges, so that a case reads as what it protects.
std::vector<std::string> texts(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& range : unspliceable_ranges(body)) {
    out.emplace_back(body.substr(range.start, range.end - range.start));
  }
  return out;
}

TEST(UnspliceableRanges, ExactBytesOfEachConstruct) {
  struct Case {
    std::string_view body;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"a `b` c ``d ` e`` f", {"`b`", "``d ` e``"}},
      {"x\n   y `z` w", {"`z`"}},
      // Continuation lines inside quotes and lists, and a lazy one.
      {">   q\n> rr `s` t [l](u)", {"`s`", "[l](u)"}},
      {"> a\nb `c`", {"`c`"}},
      {"- a\n\n  b\n  c `d`", {"`d`"}},
      {"> a\n> b\\\n> `c`", {"`c`"}},
      // Spans over lines take the markers between them.
      {"> a `b\n> c` d", {"`b\n> c`"}},
      {"a [x\ny](u) `c`", {"[x\ny](u)", "`c`"}},
      {"![i](u \"t\") [a](<b c> 'd') [e](f(g)h)",
       {"![i](u \"t\")", "[a](<b c> 'd')", "[e](f(g)h)"}},
      // Links do not nest; an image may hold one.
      {"[a [b](c) d](e)", {"[b](c)"}},
      {"![a [b](c)](d)", {"![a [b](c)](d)"}},
      {"x <b>y</b> <!-- c --> <https://e.example> <a@b.cd> &amp;",
       {"<b>", "</b>", "<!-- c -->", "<https://e.example>", "<a@b.cd>"}},
      {"<div>\nblock\n</div>\n\nafter `x`", {"<div>\nblock\n</div>\n", "`x`"}},
      // A code span wins over a link that would close inside it.
      {"[a `b](c)` d", {"`b](c)`"}},
      {"\\`a` [b\\](c)", {}},
      // A block takes its lines whole (the parser counts the blank line to the indented one).
      {"    indented\n\n```\nfenced\n```\ntext", {"    indented\n\n", "```\nfenced\n```\n"}},
      // Blocks whose only sign is their indentation or a tilde fence.
      {"a\n\n    b c", {"    b c"}},
      {"- a\n\n      b", {"      b"}},
      {"> x\n>\n>     y", {">     y"}},
      {"\tb", {"\tb"}},
      {"~~~\nb\n~~~", {"~~~\nb\n~~~"}},
      {"a   b\n   c", {}},
      {"unclosed `code and [link](", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.body), c.ranges) << c.body;
}

}  // namespace markdown_ranges_test
}  // namespace
