#pragma once

// Text operations of message rendering that other libraries share: where a nick stands in a
// text as a whole nick.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessarin_core::format {

// Bytes [start, end) of a text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// A text with its word boundaries: the byte offset at which each word segment begins by the
// Unicode word-boundary rules, and the text's length. It borrows the text.
class WordBounds {
 public:
  explicit WordBounds(std::string_view text);

  // Whether text[start, end) stands in the text as a whole nick. It does not when it sits
  // inside an HTML entity ("&" before, ";" after), when a "-" or "@" stands before it or a "-"
  // after it, or when the white-space delimited token around it, without trailing punctuation,
  // is a chat address (optionally with "xmpp:"). Otherwise it does when both ends are word
  // boundaries, or, after an elided article such as "l'" or "qu'" (one to three lower-case
  // letters at a word boundary and an apostrophe), when it begins with an upper-case letter
  // and ends at a word boundary.
  bool is_whole_nick(std::size_t start, std::size_t end) const;

 private:
  bool is_boundary(std::size_t offset) const;
  bool after_elision(std::size_t start) const;

  std::string_view text_;
  std::vector<std::size_t> bounds_;
};

// The ranges at which `nick` stands in `text` as a whole nick, in text order: every
// non-overlapping occurrence (exact, case-sensitive) that passes is_whole_nick, tested with a
// directly preceding "@" and a directly following possessive "'s" or "’s" taken in (the ranges
// themselves cover the nick alone). An empty nick stands nowhere.
std::vector<ByteRange> nick_ranges(std::string_view text, std::string_view nick);

}  // namespace tessarin_core::format
