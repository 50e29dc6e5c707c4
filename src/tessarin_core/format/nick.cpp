#include "tessarin_core/format.hpp"

#include <unictype.h>
#include <uniwbrk.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"
#include "tessarin_core/format/utf8_text.hpp"

namespace tessarin_core::format {
namespace {

constexpr std::string_view kRightSingleQuote = "\u2019";

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where the character that ends at `offset` begins.
std::size_t previous_start(std::string_view text, std::size_t offset) {
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 && is_continuation(text[start])) --start;
  return start;
}

// The character that ends at `offset`; none at the start of the text.
std::optional<char32_t> char_before(std::string_view text, std::size_t offset) {
  if (offset == 0) return std::nullopt;
  return base::decode_scalar(text.substr(previous_start(text, offset))).value;
}

// The character that begins at `offset`; none at the end of the text.
std::optional<char32_t> char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  return base::decode_scalar(text.substr(offset)).value;
}

bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019';
}

// In ASCII only the letters a-z and A-Z have these properties.
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return uc_is_property_lowercase(c);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return uc_is_property_uppercase(c);
}

}  // namespace

WordBounds::WordBounds(std::string_view text) : text_(text) {}
WordBounds::WordBounds(std::string_view text, ValidUtf8) : text_(text), valid_utf8_(true) {}

bool WordBounds::is_valid_utf8() const {
  if (!valid_utf8_) valid_utf8_ = is_valid_utf8_text(text_);
  return *valid_utf8_;
}

namespace {

constexpr std::uint8_t kWordBreakFlag = 1;
constexpr std::uint8_t kWhiteSpaceByteFlag = 2;

bool is_ascii_white_space(unsigned char byte) {
  return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
}

}  // namespace

void WordBounds::index() const {
  if (indexed_) return;
  indexed_ = true;
  const std::string_view text = text_;
  flags_.resize(text.size());
  // The break flags are 0 or 1, the boundary flag.
  u8_wordbreaks(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                reinterpret_cast<char*>(flags_.data()));
  if (!text.empty()) flags_[0] = kWordBreakFlag;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (is_ascii_white_space(byte)) flags_[i] |= kWhiteSpaceByteFlag;
      ++i;
      continue;
    }
    const auto c = base::decode_scalar(text.substr(i));
    if (base::is_white_space(c.value)) {
      for (std::size_t k = i; k < i + c.length; ++k) flags_[k] |= kWhiteSpaceByteFlag;
    }
    i += c.length;
  }
}

bool WordBounds::is_space(std::size_t offset) const {
  return (flags_[offset] & kWhiteSpaceByteFlag) != 0;
}

std::pair<std::size_t, std::size_t> WordBounds::token_around(std::size_t start,
                                                             std::size_t end) const {
  // The end of the last white space before start: from the last answer when start moved on,
  // else looking back from start.
  if (start >= token_start_from_) {
    for (std::size_t i = token_start_from_; i < start; ++i) {
      if (is_space(i)) token_start_ = i + 1;
    }
  } else {
    token_start_ = start;
    while (token_start_ > 0 && !is_space(token_start_ - 1)) --token_start_;
  }
  token_start_from_ = start;
  // The first white space at or after end: none lies between the last query and its answer.
  if (token_end_from_ == SIZE_MAX || end < token_end_from_ || end > token_end_) {
    token_end_ = end;
    while (token_end_ < text_.size() && !is_space(token_end_)) ++token_end_;
    token_end_from_ = end;
  }
  return {token_start_, token_end_};
}

bool WordBounds::token_is_address(std::size_t start, std::size_t end) const {
  if (address_token_.start == start && address_token_.end == end) return address_token_answer_;
  const auto token = text_.substr(start, end - start);
  // An address has an "@"; most tokens are settled by that alone.
  address_token_answer_ =
      token.contains('@') && is_address_token(split_trailing_punct(token, {}).first);
  address_token_ = {start, end};
  return address_token_answer_;
}

bool WordBounds::is_boundary(std::size_t offset) const {
  if (offset >= flags_.size()) return offset == flags_.size();
  return (flags_[offset] & kWordBreakFlag) != 0;
}

bool WordBounds::is_whole_nick(std::size_t start, std::size_t end) const {
  index();
  const auto before = char_before(text_, start);
  const auto after = char_at(text_, end);
  if (before == U'&' && after == U';') return false;
  if (before == U'-' || before == U'@' || after == U'-') return false;
  // The boundary tests read a flag; the token around is looked at only when they pass.
  if (!is_boundary(end) || (!is_boundary(start) && !after_elision(start))) return false;

  const auto [token_start, token_end] = token_around(start, end);
  return !token_is_address(token_start, token_end);
}

bool WordBounds::after_elision(std::size_t start) const {
  const auto first = char_at(text_, start);
  if (!first || !is_upper(*first)) return false;
  const auto apostrophe = char_before(text_, start);
  if (!apostrophe || !is_apostrophe(*apostrophe)) return false;
  std::size_t letters_start = previous_start(text_, start);
  int letters = 0;
  while (letters < 3 && letters_start > 0) {
    const auto previous = previous_start(text_, letters_start);
    if (!is_lower(base::decode_scalar(text_.substr(previous)).value)) break;
    letters_start = previous;
    ++letters;
  }
  return letters > 0 && is_boundary(letters_start);
}

std::vector<ByteRange> nick_ranges(std::string_view text, std::string_view nick) {
  std::vector<ByteRange> ranges;
  if (nick.empty()) return ranges;
  const WordBounds bounds(text);
  for (auto found = text.find(nick); found != std::string_view::npos;
       found = text.find(nick, found + nick.size())) {
    const std::size_t end = found + nick.size();
    if (is_continuation(text[found]) || (end < text.size() && is_continuation(text[end]))) {
      continue;  // not where a character begins
    }
    const std::size_t test_start = found > 0 && text[found - 1] == '@' ? found - 1 : found;
    std::size_t test_end = end;
    const auto rest = text.substr(end);
    if (rest.starts_with("'s")) {
      test_end += 2;
    } else if (rest.starts_with(kRightSingleQuote) &&
               rest.substr(kRightSingleQuote.size()).starts_with('s')) {
      test_end += kRightSingleQuote.size() + 1;
    }
    if (bounds.is_whole_nick(test_start, test_end)) ranges.push_back({found, end});
  }
  return ranges;
}

}  // namespace tessarin_core::format
