#pragma once

// The Markdown parse shared by the renderer's steps: one parser setup (CommonMark with the
// double-tilde strike-through), and where in a body the constructs stand that no splice may
// enter.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/format.hpp"

namespace tessarin_core::format {

// The HTML of the text, raw HTML written as text; soft breaks become hard ones when asked.
std::string markdown_html(std::string_view text, bool hard_breaks);

// The byte ranges of the body's code blocks, links, images, code spans and raw HTML, sorted by
// start and merged where they overlap.
std::vector<ByteRange> unspliceable_ranges(std::string_view body);

// A body's parse for unspliceable_ranges, kept so that a body rendered as it stands (nothing
// spliced in, one block) is not parsed again for its HTML.
class MarkdownBody {
 public:
  explicit MarkdownBody(std::string_view body);
  ~MarkdownBody();
  MarkdownBody(const MarkdownBody&) = delete;
  MarkdownBody& operator=(const MarkdownBody&) = delete;

  const std::vector<ByteRange>& unspliceable() const { return unspliceable_; }
  // message_markdown_html of the body; once, as it takes the parse.
  std::string message_html();

  // The parser and its document; named here only for the implementation's helpers.
  struct Parse;

 private:
  std::string_view body_;
  // None when the body cannot hold what the ranges cover, so that nothing was parsed.
  std::unique_ptr<Parse> parse_;
  std::vector<ByteRange> unspliceable_;
};

// scan_links over a text already known to be valid UTF-8.
void scan_valid_links(std::string_view text, const LinkConsumer& consumer);

}  // namespace tessarin_core::format

namespace tessarin_core::format {

// The ranges of the code spans, autolinks, raw HTML, inline links and inline images in the
// inline content of one paragraph or heading (container markers already removed), found as
// CommonMark finds them, left to right. Reference links are not told apart from text. Linear
// in the content, but for link destinations, each read at most to a bound.
std::vector<ByteRange> inline_syntax_ranges(std::string_view content);

}  // namespace tessarin_core::format
