#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace utf8_test {

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},              // never valid
      {"ok\x80", false},            // stray continuation
      {"\xE2\x82", false},          // truncated three-byte form
      // Past runs of ASCII longer than a word.
      {"sixteen ascii ch", true},
      {"exactly8\xC3\xA9", true},
      {"seven a\xC3\xA9 and more text", true},  // a character across a word's end
      {"exactly8\x80", false},
      {"fifteen letters\xE2\x82", false},
      {"twenty four ascii bytes\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, DecodesOneCharacterAtATime) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", U'\uFFFD', 3},  // a real replacement character
      {"\xC3", U'\uFFFD', 1},          // truncated
      {"\x80z", U'\uFFFD', 1},         // stray continuation
      {"\xC0\xAF", U'\uFFFD', 1},      // overlong
  };
  for (const auto& c : cases) {
    auto s = base::decode_scalar(c.bytes);
    EXPECT_EQ(s.value, c.value) << c.bytes;
    EXPECT_EQ(s.length, c.length) << c.bytes;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim_white_space(" \t\r\n a b \xC2\xA0\xE3\x80\x80"), "a b");  // NBSP, U+3000
  EXPECT_EQ(base::trim_white_space("\xE2\x80\xA8x\xE2\x80\xA9"), "x");  // line/paragraph separator
  EXPECT_EQ(base::trim_white_space(" \n "), "");
  EXPECT_EQ(base::trim_white_space(""), "");
  // Zero-width space is not White_Space; a stray continuation byte at the end stays.
  EXPECT_EQ(base::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(base::trim_white_space("x \x80"), "x \x80");
  EXPECT_TRUE(base::is_white_space(U'\u0085'));
  EXPECT_FALSE(base::is_white_space(U'\u200B'));
}

TEST(Utf8, ComparesIgnoringAsciiCase) {
  EXPECT_TRUE(base::equals_ignoring_ascii_case("TrUe", "true"));
  EXPECT_TRUE(base::equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(base::equals_ignoring_ascii_case("true", "tru"));
  EXPECT_FALSE(
      base::equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_FALSE(base::equals_ignoring_ascii_case("[", "{"));
}

TEST(Utf8, MapsCharacterPositionsToBytes) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, U+1F600, z
  EXPECT_EQ(base::scalar_offsets(text), (std::vector<std::size_t>{0, 1, 3, 7, 8}));
  EXPECT_EQ(base::scalar_offsets(""), std::vector<std::size_t>{0});
  EXPECT_EQ(base::prefix_scalars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(base::prefix_scalars(text, 9), text);
  EXPECT_EQ(base::prefix_scalars(text, 0), "");
}

}  // namespace utf8_test
}  // namespace
