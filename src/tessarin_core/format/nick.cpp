#include "tessarin_core/format.hpp"

#include <unictype.h>
#include <uniwbrk.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "base/utf8.hpp"
#include "tessarin_core/format/ascii.hpp"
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
constexpr std::uint8_t kKnownFlag = 4;

// The word-break classes of the ASCII characters.
enum class WordClass : std::uint8_t {
  Other,
  Letter,
  Numeric,
  ExtendNumLet,
  MidLetter,
  MidNumLet,
  SingleQuote,
  MidNum,
  Newline,
  Space,
};

constexpr auto kAsciiWordClasses = [] {
  std::array<WordClass, 128> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = WordClass::Letter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = WordClass::Letter;
  for (int c = '0'; c <= '9'; ++c) classes[c] = WordClass::Numeric;
  classes['_'] = WordClass::ExtendNumLet;
  classes[':'] = WordClass::MidLetter;
  classes['.'] = WordClass::MidNumLet;
  classes['\''] = WordClass::SingleQuote;
  classes[','] = classes[';'] = WordClass::MidNum;
  classes['\n'] = classes['\v'] = classes['\f'] = classes['\r'] = WordClass::Newline;
  classes[' '] = WordClass::Space;
  return classes;
}();

// The class of the byte at `offset`: Other past either end of the text, none for a byte that is
// not ASCII.
std::optional<WordClass> ascii_word_class(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return WordClass::Other;
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte >= 0x80) return std::nullopt;
  return kAsciiWordClasses[byte];
}

// Letters are joined across ":", "." or "'", numbers across ",", ";", "." or "'".
constexpr bool is_letter_joiner(WordClass c) {
  return c == WordClass::MidLetter || c == WordClass::MidNumLet || c == WordClass::SingleQuote;
}
constexpr bool is_number_joiner(WordClass c) {
  return c == WordClass::MidNum || c == WordClass::MidNumLet || c == WordClass::SingleQuote;
}

// What the classes of two neighbouring ASCII characters alone say of the boundary between them.
enum class PairBoundary : std::uint8_t { Break, Join, Look };

constexpr PairBoundary pair_boundary(WordClass a, WordClass b) {
  const auto letter_or_numeric = [](WordClass c) {
    return c == WordClass::Letter || c == WordClass::Numeric;
  };
  // A carriage return and a line feed stay together.
  if (a == WordClass::Newline && b == WordClass::Newline) return PairBoundary::Look;
  if (a == WordClass::Newline || b == WordClass::Newline) return PairBoundary::Break;
  if (a == WordClass::Space && b == WordClass::Space) return PairBoundary::Join;
  if (letter_or_numeric(a) && letter_or_numeric(b)) return PairBoundary::Join;
  if ((letter_or_numeric(a) || a == WordClass::ExtendNumLet) && b == WordClass::ExtendNumLet) {
    return PairBoundary::Join;
  }
  if (a == WordClass::ExtendNumLet && letter_or_numeric(b)) return PairBoundary::Join;
  // A joiner next to a letter or number: the character beyond tells.
  if ((a == WordClass::Letter && is_letter_joiner(b)) ||
      (a == WordClass::Numeric && is_number_joiner(b)) ||
      (is_letter_joiner(a) && b == WordClass::Letter) ||
      (is_number_joiner(a) && b == WordClass::Numeric)) {
    return PairBoundary::Look;
  }
  return PairBoundary::Break;
}

constexpr std::size_t kWordClassCount = static_cast<std::size_t>(WordClass::Space) + 1;

// Every pair's answer, read with one look-up: the whole-nick test asks at every match.
constexpr auto kPairBoundaries = [] {
  std::array<std::array<PairBoundary, kWordClassCount>, kWordClassCount> table{};
  for (std::size_t a = 0; a < kWordClassCount; ++a) {
    for (std::size_t b = 0; b < kWordClassCount; ++b) {
      table[a][b] = pair_boundary(static_cast<WordClass>(a), static_cast<WordClass>(b));
    }
  }
  return table;
}();

// The boundary between two ASCII characters (0 < offset < size), read from them and at most one
// character further each way; none when a character it needs is not ASCII (that one may carry
// marks the rules pass over). These are the word-boundary rules as they apply to ASCII alone.
std::optional<bool> ascii_boundary(std::string_view text, std::size_t offset) {
  const auto a = ascii_word_class(text, offset - 1);
  const auto b = ascii_word_class(text, offset);
  if (!a || !b) return std::nullopt;
  switch (kPairBoundaries[static_cast<std::size_t>(*a)][static_cast<std::size_t>(*b)]) {
    case PairBoundary::Break:
      return true;
    case PairBoundary::Join:
      return false;
    case PairBoundary::Look:
      break;
  }
  if (*a == WordClass::Newline) return !(text[offset - 1] == '\r' && text[offset] == '\n');
  const auto joined = [&](WordClass side, std::size_t far_offset) -> std::optional<bool> {
    const auto far = far_offset == SIZE_MAX ? std::optional(WordClass::Other)
                                            : ascii_word_class(text, far_offset);
    if (!far) return std::nullopt;
    return *far != side;
  };
  if (*a == WordClass::Letter && is_letter_joiner(*b)) return joined(WordClass::Letter, offset + 1);
  if (*a == WordClass::Numeric && is_number_joiner(*b)) {
    return joined(WordClass::Numeric, offset + 1);
  }
  if (is_letter_joiner(*a) && *b == WordClass::Letter) {
    return joined(WordClass::Letter, offset >= 2 ? offset - 2 : SIZE_MAX);
  }
  return joined(WordClass::Numeric, offset >= 2 ? offset - 2 : SIZE_MAX);
}

// Whether the rules start afresh at `offset`: after ASCII white space and before an ASCII
// character that is not. A boundary stands there, and nothing before it bears on the boundaries
// after it (no rule reaches back over white space).
bool is_fresh_start(std::string_view text, std::size_t offset) {
  const auto before = static_cast<unsigned char>(text[offset - 1]);
  const auto at = static_cast<unsigned char>(text[offset]);
  return is_ascii_white_space(before) && at < 0x80 && !is_ascii_white_space(at);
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
  // An ASCII byte is a character of its own, valid UTF-8 or not.
  const auto byte = static_cast<unsigned char>(text_[offset]);
  if (byte < 0x80) return is_ascii_white_space(byte);
  return is_non_ascii_space(offset);
}

bool WordBounds::is_non_ascii_space(std::size_t offset) const {
  if (!is_valid_utf8()) {
    index();
    return (flags_[offset] & kWhiteSpaceByteFlag) != 0;
  }
  std::size_t start = offset;
  while (is_continuation(text_[start])) --start;
  return base::is_white_space(base::decode_scalar(text_.substr(start)).value);
}

bool WordBounds::stretch_boundary(std::size_t offset) const {
  if (flags_.empty()) flags_.resize(text_.size());
  if ((flags_[offset] & kKnownFlag) == 0) {
    // The stretch from the last fresh start at or before offset to the next one after it.
    std::size_t start = offset;
    while (start > 0 && !is_fresh_start(text_, start)) --start;
    std::size_t end = offset + 1;
    while (end < text_.size() && !is_fresh_start(text_, end)) ++end;
    // The break flags are 0 or 1, the boundary flag.
    u8_wordbreaks(reinterpret_cast<const std::uint8_t*>(text_.data() + start), end - start,
                  reinterpret_cast<char*>(flags_.data() + start));
    flags_[start] = kWordBreakFlag;
    for (std::size_t i = start; i < end; ++i) flags_[i] |= kKnownFlag;
  }
  return (flags_[offset] & kWordBreakFlag) != 0;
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
  // An address has an "@"; most tokens are settled by that alone (tokens are short, and read
  // faster by a loop than by a library call).
  address_token_answer_ = std::ranges::any_of(token, [](char c) { return c == '@'; }) &&
                          is_address_token(split_trailing_punct(token, {}).first);
  address_token_ = {start, end};
  return address_token_answer_;
}

bool WordBounds::is_boundary(std::size_t offset) const {
  if (offset == 0 || offset >= text_.size()) return offset <= text_.size();
  // Most tests fall between two ASCII characters whose classes alone decide.
  const auto before = static_cast<unsigned char>(text_[offset - 1]);
  const auto at = static_cast<unsigned char>(text_[offset]);
  if ((before | at) < 0x80 && is_valid_utf8()) {
    const auto pair = kPairBoundaries[static_cast<std::size_t>(kAsciiWordClasses[before])]
                                     [static_cast<std::size_t>(kAsciiWordClasses[at])];
    if (pair != PairBoundary::Look) return pair == PairBoundary::Break;
  }
  if (!is_valid_utf8()) {
    index();
    return (flags_[offset] & kWordBreakFlag) != 0;
  }
  if (const auto ascii = ascii_boundary(text_, offset)) return *ascii;
  return stretch_boundary(offset);
}

bool WordBounds::is_whole_nick(std::size_t start, std::size_t end) const {
  // The characters tested for are ASCII, and a byte that is ASCII is a character of its own.
  const char before = start > 0 && start <= text_.size() ? text_[start - 1] : '\0';
  const char after = end < text_.size() ? text_[end] : '\0';
  if (before == '&' && after == ';') return false;
  if (before == '-' || before == '@' || after == '-') return false;
  // The boundary tests read a flag; the token around is looked at only when they pass.
  if (!is_boundary(end) || (!is_boundary(start) && !after_elision(start))) return false;

  // An address has an "@": in a text without one no token is looked at.
  if (!has_at_sign_) has_at_sign_ = text_.find('@') != std::string_view::npos;
  if (!*has_at_sign_) return true;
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
