/*
 * Decodes, repairs, counts, slices and trims UTF-8 text that may be malformed. These operations
 * step through the text with decode_scalar, which takes at least one byte per call, so their loops
 * end and they agree on where characters begin. It reads the first byte unchecked, so callers test
 * for empty text first. Only the validator treats a malformed byte as failure; the others carry on
 * with it as a one-byte character.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base {

namespace {

// The length of 1 makes decoding resume at the very next byte, so a valid character after a broken
// lead byte is not lost.
constexpr Scalar kMalformed{U'\uFFFD', 1};

}  // namespace

Scalar decode_scalar(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  std::size_t extra;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    // Stray continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF end up here.
    return kMalformed;
  }
  // Must come before the loop, which reads up to p[extra].
  if (bytes.size() <= extra) return kMalformed;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kMalformed;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Smallest value that needs each number of extra bytes; anything lower is overlong. C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kMalformed;
  return {static_cast<char32_t>(cp), extra + 1};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, the common case, are passed over eight bytes at a time.
    while (bytes.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      // Tests the top bit of all eight bytes at once, so byte order does not matter. On a hit, one
      // character is decoded below before whole words are tried again.
      if ((word & 0x8080808080808080ULL) != 0) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    Scalar s = decode_scalar(bytes);
    // A real U+FFFD takes three bytes; one byte means a malformed sequence.
    if (s.value == kMalformed.value && s.length == 1) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

// The value is not checked: a surrogate or a value past U+10FFFF would come out as ill-formed
// bytes. What decode_scalar returns is always in range.
void append_scalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replaced byte grows from one byte to three, so the spare eight cover four replacements; more
  // just make the string grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto s = decode_scalar(bytes.substr(pos));
    append_scalar(out, s.value);
    pos += s.length;
  }
  return out;
}

std::vector<std::size_t> scalar_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    pos += decode_scalar(text.substr(pos)).length;
  }
  // Lets the last character be sliced like the others: "aé" gives 0, 1, 3, and empty text gives a
  // single 0.
  offsets.push_back(text.size());
  return offsets;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count)
    pos += decode_scalar(text.substr(pos)).length;
  return count;
}

std::string_view prefix_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; count > 0 && pos < text.size(); --count) pos += decode_scalar(text.substr(pos)).length;
  return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Scalar s = decode_scalar(text);
    // A malformed byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(s.value)) break;
    text.remove_prefix(s.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    Scalar s = decode_scalar(text.substr(start));
    // The decoded character must reach exactly to the end. For "x \x80" the step back lands on the
    // space, whose length 1 is short of the 2 bytes left, so the stray byte and the space both
    // stay.
    if (s.length != text.size() - start || !is_white_space(s.value)) break;
    text.remove_suffix(s.length);
  }
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Written out rather than using tolower, so the locale has no say and bytes of multi-byte
  // characters are left as they are.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace base
