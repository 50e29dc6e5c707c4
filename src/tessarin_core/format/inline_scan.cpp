/*
 * Finds the byte ranges of a Markdown text that are inline syntax: code spans, autolinks, raw
 * HTML, and links or images with an inline destination. One pass goes from left to right; at a
 * backtick, "<" or "]" it asks a helper where the construct ends and, on success, records the
 * range and jumps past it. Helpers answer 0 or npos when the characters are plain text after all,
 * and the pass then moves on by as little as it can. Backtick runs are indexed beforehand and
 * searches for closing marks are remembered, so that many unclosed openers do not each search the
 * rest of the text.
 */
#include <algorithm>
#include <map>

#include "tessarin_core/format/markdown.hpp"

namespace tessarin_core::format {
namespace {

// Link destinations and titles are read at most this far: a longer one is taken as no link.
constexpr std::size_t kMaxLinkTail = 4096;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// A backslash escapes only these characters; before a letter or a space it is an ordinary
// character.
bool is_ascii_punct(char c) {
  return std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").contains(c);
}

// Where a needle next occurs from a position; positions asked for only grow, so each needle's
// search goes over the content once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t from(std::size_t pos) {
    // A miss from an earlier position holds for each later one, so an absent needle is not
    // searched for again.
    if (found_ == std::string_view::npos && searched_ && pos >= from_) return found_;
    // No occurrence lies between from_ and found_, so the answer stands for positions in between.
    // With ">" in "a>b>", from(0) finds 1, from(1) reuses it and from(2) searches again and finds
    // 3.
    if (searched_ && found_ != std::string_view::npos && pos >= from_ && pos <= found_) {
      return found_;
    }
    searched_ = true;
    from_ = pos;
    found_ = text_.find(needle_, pos);
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// Good for one scan: scan() moves the collected ranges out. It borrows the text, which must
// outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : s_(text),
        comment_end_(text, "-->"),
        dashes_(text, "--"),
        pi_end_(text, "?>"),
        cdata_end_(text, "]]>"),
        tag_end_(text, ">"),
        single_quote_(text, "'"),
        double_quote_(text, "\"") {
    // Records each maximal run of backticks under its length, in ascending position. Backslashes
    // are ignored here because they do not escape inside a code span.
    for (std::size_t i = 0; i < s_.size();) {
      if (s_[i] != '`') {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < s_.size() && s_[end] == '`') ++end;
      runs_[end - i].push_back(i);
      i = end;
    }
  }

  std::vector<ByteRange> scan() {
    struct Opener {
      std::size_t pos;
      bool image;
    };
    std::vector<Opener> openers;
    // Link openers before this position are inactive: links do not nest.
    std::size_t links_from = 0;
    std::size_t i = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      // Tested first, so that an escaped character cannot open or close anything: in "\![a](b)"
      // the "!" is passed over and the rest is a link, not an image.
      if (c == '\\' && i + 1 < s_.size() && is_ascii_punct(s_[i + 1])) {
        i += 2;
      } else if (c == '`') {
        std::size_t run_end = i;
        while (run_end < s_.size() && s_[run_end] == '`') ++run_end;
        // Only a run of the same length closes: in "``a`b``" the single backtick at 3 is content,
        // the run at 5 closes, and the range is [0, 7).
        const std::size_t close = closing_run(run_end - i, run_end);
        if (close != std::string_view::npos) {
          ranges_.push_back({i, close + (run_end - i)});
          i = close + (run_end - i);
        } else {
          // Without a partner the whole run is text; its shorter parts are not tried as openers.
          i = run_end;
        }
      } else if (c == '<') {
        const std::size_t end = angle(i);
        if (end != 0) {
          ranges_.push_back({i, end});
          i = end;
        } else {
          ++i;
        }
      } else if (c == '!' && i + 1 < s_.size() && s_[i + 1] == '[') {
        openers.push_back({i, true});
        i += 2;
      } else if (c == '[') {
        openers.push_back({i, false});
        ++i;
      } else if (c == ']' && !openers.empty()) {
        // Each "]" uses up the innermost opener, whether or not a link comes of it.
        const Opener opener = openers.back();
        openers.pop_back();
        // In "[a [b](c) d](e)" the inner link ends at 9, so the opener at 0 is inactive and the
        // outer brackets give no range. Images are exempt and may contain links.
        const std::size_t end =
            (opener.image || opener.pos >= links_from) ? inline_link_tail(i + 1) : 0;
        if (end != 0) {
          // Added when the construct closes, so ranges can nest and an inner one comes before its
          // outer one: "![[b](c)](d)" gives [2, 8) and then [0, 12).
          ranges_.push_back({opener.pos, end});
          if (!opener.image) links_from = end;
          i = end;
        } else {
          ++i;
        }
      } else {
        ++i;
      }
    }
    // A member is not moved implicitly on return; without std::move the vector would be copied.
    return std::move(ranges_);
  }

 private:
  // The start of the first run of exactly `length` backticks at or after `from`.
  std::size_t closing_run(std::size_t length, std::size_t from) const {
    // find rather than operator[], which would insert an empty entry and could not be used in a
    // const method.
    const auto found = runs_.find(length);
    if (found == runs_.end()) return std::string_view::npos;
    const auto next = std::ranges::lower_bound(found->second, from);
    return next == found->second.end() ? std::string_view::npos : *next;
  }

  // The end of an autolink or raw HTML that starts at `start` ("<"), or 0.
  std::size_t angle(std::size_t start) {
    // The forms are told apart by prefix, and the longer prefixes "<!--" and "<![CDATA[" must come
    // before "<!", which they also match.
    if (auto end = autolink(start)) return end;
    const auto rest = s_.substr(start);
    if (rest.starts_with("<!--")) {
      const auto body = start + 4;
      if (s_.substr(body).starts_with(">") || s_.substr(body).starts_with("->")) return 0;
      const auto close = comment_end_.from(body);
      if (close == std::string_view::npos) return 0;
      // The comment's text may not hold "--" nor end in "-".
      if (dashes_.from(body) < close || (close > body && s_[close - 1] == '-')) return 0;
      return close + 3;
    }
    if (rest.starts_with("<?")) {
      // The search starts after "<?", so the opener's own "?" cannot serve as the closing one, as
      // it would in "<?>".
      const auto close = pi_end_.from(start + 2);
      return close == std::string_view::npos ? 0 : close + 2;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto close = cdata_end_.from(start + 9);
      return close == std::string_view::npos ? 0 : close + 3;
    }
    if (rest.starts_with("<!")) {
      std::size_t i = start + 2;
      const std::size_t letters = i;
      while (i < s_.size() && s_[i] >= 'A' && s_[i] <= 'Z') ++i;
      // A declaration needs upper-case letters and then white space, as in "<!DOCTYPE html>".
      if (i == letters || i >= s_.size() || !is_space(s_[i])) return 0;
      const auto close = tag_end_.from(i);
      return close == std::string_view::npos ? 0 : close + 1;
    }
    if (rest.starts_with("</")) {
      // A closing tag may have white space before its ">" but no attributes.
      std::size_t i = tag_name(start + 2);
      if (i == 0) return 0;
      while (i < s_.size() && is_space(s_[i])) ++i;
      return i < s_.size() && s_[i] == '>' ? i + 1 : 0;
    }
    return open_tag(start);
  }

  // After a tag name's first letter: its end, or 0.
  std::size_t tag_name(std::size_t i) const {
    if (i >= s_.size() || !is_ascii_letter(s_[i])) return 0;
    while (i < s_.size() && (is_ascii_letter(s_[i]) || is_ascii_digit(s_[i]) || s_[i] == '-')) ++i;
    return i;
  }

  std::size_t open_tag(std::size_t start) {
    std::size_t i = tag_name(start + 1);
    if (i == 0) return 0;
    while (true) {
      const std::size_t spaces = i;
      while (i < s_.size() && is_space(s_[i])) ++i;
      if (i >= s_.size()) return 0;
      if (s_[i] == '>') return i + 1;
      if (s_[i] == '/') return i + 1 < s_.size() && s_[i + 1] == '>' ? i + 2 : 0;
      if (i == spaces) return 0;  // attributes are separated by white space
      const char first = s_[i];
      if (!is_ascii_letter(first) && first != '_' && first != ':') return 0;
      while (i < s_.size() && (is_ascii_letter(s_[i]) || is_ascii_digit(s_[i]) ||
                               std::string_view("_.:-").contains(s_[i]))) {
        ++i;
      }
      std::size_t value = i;
      while (value < s_.size() && is_space(s_[value])) ++value;
      // An attribute without a value. i stays at the end of the name, so the white space just
      // looked past still counts as the separator before the next attribute in "<a b c>".
      if (value >= s_.size() || s_[value] != '=') continue;
      ++value;
      while (value < s_.size() && is_space(s_[value])) ++value;
      if (value >= s_.size()) return 0;
      if (s_[value] == '\'' || s_[value] == '"') {
        auto& quote = s_[value] == '\'' ? single_quote_ : double_quote_;
        // A ">" between the quotes belongs to the value: <a title="x>y"> ends at its last
        // character.
        const auto close = quote.from(value + 1);
        if (close == std::string_view::npos) return 0;
        i = close + 1;
      } else {
        i = value;
        while (i < s_.size() && !is_space(s_[i]) && !std::string_view("\"'=<>`").contains(s_[i])) {
          ++i;
        }
        if (i == value) return 0;
      }
    }
  }

  std::size_t autolink(std::size_t start) const {
    std::size_t i = start + 1;
    // <scheme:...>
    if (i < s_.size() && is_ascii_letter(s_[i])) {
      std::size_t scheme_end = i + 1;
      // Counting runs to 33, one past the longest scheme accepted, so that an overlong name fails
      // the length test instead of being cut to fit.
      while (scheme_end < s_.size() && scheme_end - i < 33 &&
             (is_ascii_letter(s_[scheme_end]) || is_ascii_digit(s_[scheme_end]) ||
              std::string_view("+.-").contains(s_[scheme_end]))) {
        ++scheme_end;
      }
      const std::size_t length = scheme_end - i;
      if (length >= 2 && length <= 32 && scheme_end < s_.size() && s_[scheme_end] == ':') {
        std::size_t end = scheme_end + 1;
        // The cast keeps bytes of multi-byte characters, negative where char is signed, from
        // counting as control characters.
        while (end < s_.size() && s_[end] != '>' && s_[end] != '<' &&
               static_cast<unsigned char>(s_[end]) > 0x20) {
          ++end;
        }
        if (end < s_.size() && s_[end] == '>') return end + 1;
      }
    }
    // <local@domain>
    std::size_t local_end = i;
    while (local_end < s_.size() &&
           (is_ascii_letter(s_[local_end]) || is_ascii_digit(s_[local_end]) ||
            std::string_view(".!#$%&'*+/=?^_`{|}~-").contains(s_[local_end]))) {
      ++local_end;
    }
    if (local_end == i || local_end >= s_.size() || s_[local_end] != '@') return 0;
    std::size_t end = local_end + 1;
    while (true) {
      const std::size_t label = end;
      // A label stops at 63 characters; a longer one is then followed by neither "." nor ">" and
      // the address is refused.
      while (end < s_.size() && end - label < 63 &&
             (is_ascii_letter(s_[end]) || is_ascii_digit(s_[end]) || s_[end] == '-')) {
        ++end;
      }
      // An empty label covers both "a@.b" and a dot just before ">".
      if (end == label || s_[label] == '-' || s_[end - 1] == '-') return 0;
      if (end < s_.size() && s_[end] == '.') {
        ++end;
        continue;
      }
      return end < s_.size() && s_[end] == '>' ? end + 1 : 0;
    }
  }

  // After "]": the end of "(destination title)", or 0.
  std::size_t inline_link_tail(std::size_t i) const {
    if (i >= s_.size() || s_[i] != '(') return 0;
    // The limit counts from the "(" and bounds the work that each "]" can cause.
    const std::size_t limit = std::min(s_.size(), i + kMaxLinkTail);
    ++i;
    // Passes at most one line feed per call, so a blank line ends the attempt, while each gap may
    // have its own line break.
    const auto skip_space = [&](std::size_t& p) {
      bool line_end = false;
      while (p < limit && (s_[p] == ' ' || s_[p] == '\t' || (s_[p] == '\n' && !line_end))) {
        line_end = line_end || s_[p] == '\n';
        ++p;
      }
    };
    skip_space(i);
    if (i >= limit) return 0;
    if (s_[i] == '<') {
      ++i;
      while (i < limit && s_[i] != '>' && s_[i] != '\n' && s_[i] != '<') {
        i += (s_[i] == '\\' && i + 1 < limit) ? 2 : 1;
      }
      if (i >= limit || s_[i] != '>') return 0;
      ++i;
    } else {
      // Balanced parentheses belong to the destination: in "(a(b)c)" the inner pair takes depth to
      // 1 and back, and the last ")" at depth 0 ends it. An empty destination, "()", is accepted.
      int depth = 0;
      while (i < limit) {
        const char c = s_[i];
        if (c == '\\' && i + 1 < limit && is_ascii_punct(s_[i + 1])) {
          i += 2;
          continue;
        }
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) break;
        if (c == '(') {
          if (++depth > 32) return 0;
        } else if (c == ')') {
          if (depth == 0) break;
          --depth;
        }
        ++i;
      }
      if (depth != 0 || i >= limit) return 0;
    }
    const std::size_t after_dest = i;
    skip_space(i);
    if (i >= limit) return 0;
    // A title must be set off from the destination by white space; without it, only the closing
    // ")" may follow.
    if (i > after_dest && (s_[i] == '"' || s_[i] == '\'' || s_[i] == '(')) {
      const char close = s_[i] == '(' ? ')' : s_[i];
      ++i;
      while (i < limit && s_[i] != close) {
        // Steps over the backslash here and the character after it below, so an escaped quote does
        // not end the title.
        if (s_[i] == '\\' && i + 1 < limit) ++i;
        ++i;
      }
      if (i >= limit) return 0;
      ++i;
      skip_space(i);
    }
    if (i >= limit || s_[i] != ')') return 0;
    return i + 1;
  }

  std::string_view s_;
  std::map<std::size_t, std::vector<std::size_t>> runs_;
  NextOf comment_end_;
  NextOf dashes_;
  NextOf pi_end_;
  NextOf cdata_end_;
  NextOf tag_end_;
  NextOf single_quote_;
  NextOf double_quote_;
  std::vector<ByteRange> ranges_;
};

}  // namespace

std::vector<ByteRange> inline_syntax_ranges(std::string_view content) {
  return Scanner(content).scan();
}

}  // namespace tessarin_core::format
