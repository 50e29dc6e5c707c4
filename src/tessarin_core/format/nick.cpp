#include "tessarin_core/format.hpp"

#include <unictype.h>
#include <uniwbrk.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"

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

bool is_lower(char32_t c) {
  return uc_is_property_lowercase(c);
}

bool is_upper(char32_t c) {
  return uc_is_property_uppercase(c);
}

}  // namespace

WordBounds::WordBounds(std::string_view text) : text_(text) {}

void WordBounds::index() const {
  if (indexed_) return;
  indexed_ = true;
  const std::string_view text = text_;
  std::vector<char> breaks(text.size());
  u8_wordbreaks(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), breaks.data());
  if (!text.empty()) bounds_.push_back(0);
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (breaks[i]) bounds_.push_back(i);
  }
  bounds_.push_back(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_scalar(text.substr(i));
    if (base::is_white_space(c.value)) spaces_.push_back({i, i + c.length});
    i += c.length;
  }
}

std::pair<std::size_t, std::size_t> WordBounds::token_around(std::size_t start,
                                                             std::size_t end) const {
  // The last white space that ends at or before start, the first that begins at or after end.
  const auto before = std::ranges::upper_bound(spaces_, start, {}, &ByteRange::end);
  const std::size_t token_start = before == spaces_.begin() ? 0 : std::prev(before)->end;
  const auto after = std::ranges::lower_bound(spaces_, end, {}, &ByteRange::start);
  const std::size_t token_end = after == spaces_.end() ? text_.size() : after->start;
  return {token_start, token_end};
}

bool WordBounds::token_is_address(std::size_t start, std::size_t end) const {
  const std::uint64_t key = (static_cast<std::uint64_t>(start) << 32) | end;
  const auto known = address_tokens_.find(key);
  if (known != address_tokens_.end()) return known->second;
  const auto token = text_.substr(start, end - start);
  const bool address = is_address_token(split_trailing_punct(token, {}).first);
  address_tokens_.emplace(key, address);
  return address;
}

bool WordBounds::is_boundary(std::size_t offset) const {
  return std::ranges::binary_search(bounds_, offset);
}

bool WordBounds::is_whole_nick(std::size_t start, std::size_t end) const {
  index();
  const auto before = char_before(text_, start);
  const auto after = char_at(text_, end);
  if (before == U'&' && after == U';') return false;
  if (before == U'-' || before == U'@' || after == U'-') return false;

  const auto [token_start, token_end] = token_around(start, end);
  if (token_is_address(token_start, token_end)) return false;

  if (is_boundary(start)) return is_boundary(end);
  return after_elision(start) && is_boundary(end);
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
