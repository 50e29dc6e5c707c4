#pragma once

// Short text forms for display and the text operations of message rendering that other
// libraries share: local clock times, the test whether a link may be shown as an external link,
// where a nick stands in a text as a whole nick, the HTML sanitiser every rich text passes and
// the Markdown renderer of channel posts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::format {

// The URL schemes shown as external links and kept in the links of sanitised HTML.
inline constexpr std::array<std::string_view, 32> kExternalSchemes{
    "http",   "https",   "ftp",    "ftps",   "sftp",  "ssh",    "gemini", "gopher",
    "irc",    "ircs",    "matrix", "ipfs",   "ipns",  "webcal", "news",   "nntp",
    "mailto", "magnet",  "geo",    "xmpp",   "tel",   "sms",    "smsto",  "sip",
    "sips",   "spartan", "nex",    "finger", "guppy", "scroll", "text",   "gophers"};

// The local time of day of Unix seconds `t` as "HH:MM" (seconds dropped); a time outside
// the representable range counts as the epoch.
std::string local_hm(std::int64_t t);

// The scheme of "scheme://rest": an ASCII letter followed by ASCII letters, digits, "+", "-"
// or "."; nothing when the text has no "://" after a scheme of that form.
std::optional<std::string_view> protocol_url_scheme(std::string_view text);

// Whether the text is a link of one of the schemes shown as external links (http, https,
// xmpp, geo, mailto and the like; compared without regard to ASCII case).
bool is_external_link_url(std::string_view text);

// The text in lower case by the full Unicode case mappings, independent of any language; the
// text unchanged when it cannot be mapped (out of memory).
std::string to_lower(std::string_view text);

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

// The HTML fragment reduced to what the rich-text view may show, so that text from other people
// can neither run code nor load anything. The fragment is parsed as a browser parses the body
// of a page and the allowed part is written out again as HTML:
// - elements p, br, strong, em, code, pre, ul, ol, li, a, span, del, hr, blockquote, font and
//   b are kept; script and style go with their content; any other element is replaced by its
//   content; comments are dropped;
// - attributes kept: lang and title everywhere, href on a (only a relative link or one of
//   kExternalSchemes or "tessarin-address"), color on font; every a gets
//   rel="noopener noreferrer".
// Text is escaped, attribute values are written in double quotes, br and hr without end tag.
std::string sanitize_html(std::string_view html);

// The HTML of a Markdown text for a channel post: CommonMark with the double-tilde
// strike-through as the only extension, raw HTML shown as text, soft line breaks kept soft.
// The result is not yet sanitised.
std::string render_markdown(std::string_view text);

}  // namespace tessarin_core::format
