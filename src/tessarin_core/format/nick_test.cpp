#include "tessarin_core/format.hpp"

#include <gtest/gtest.h>
#include <uniwbrk.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {
namespace format_nick_test {

using tessarin_core::format::ByteRange;
using tessarin_core::format::nick_ranges;
using tessarin_core::format::WordBounds;

TEST(NickRanges, WholeNicksOnly) {
  struct Case {
    std::string text;
    std::string nick;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"hi alice", "alice", {{3, 8}}},
      {"hi @alice!", "alice", {{4, 9}}},  // the at sign is tested, not returned
      {"alice's car", "alice", {{0, 5}}},
      {"alice\u2019s car", "alice", {{0, 5}}},
      {"(alice) and alice, again", "alice", {{1, 6}, {12, 17}}},
      {"h\u00e9 alice", "alice", {{4, 9}}},
      {"l'Alice est l\u00e0", "Alice", {{2, 7}}},  // after an elided article
      {"qu\u2019Alice", "Alice", {{5, 10}}},
      // Inside words, joined by "-", "_" or digits, or after a non-elision apostrophe.
      {"malice", "alice", {}},
      {"alice123", "alice", {}},
      {"alice_x", "alice", {}},
      {"alice-bob", "alice", {}},
      {"bob-alice", "alice", {}},
      {"l'alice", "alice", {}},
      {"abcd'Alice", "Alice", {}},
      // Chat addresses and HTML entities.
      {"alice@example.org", "alice", {}},
      {"write to xmpp:alice@example.org/phone.", "alice", {}},
      {"x@alice", "alice", {}},
      {"&alice;", "alice", {}},
      // Nothing to find.
      {"alice", "", {}},
      {"", "alice", {}},
      {"\u00e5lice", "\xA5lice", {}},  // a match that begins inside a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nick_ranges(c.text, c.nick), c.ranges) << c.text << " / " << c.nick;
  }
}

TEST(WordBounds, BoundariesOfTheText) {
  const WordBounds bounds("hi, alice");
  EXPECT_TRUE(bounds.is_whole_nick(4, 9));
  EXPECT_TRUE(bounds.is_whole_nick(0, 2));
  EXPECT_FALSE(bounds.is_whole_nick(5, 9));
  EXPECT_FALSE(bounds.is_whole_nick(4, 8));
}

// Boundaries tested one by one, in any order, are those of the whole text's word breaks: texts
// drawn from ASCII of every break class and characters that join, extend or pair across others.
TEST(WordBounds, BoundariesAgreeWithTheWholeText) {
  const std::vector<std::string> pieces = {
      "a",      "Z",      "1",          "_",          ":",      ".",       "'",
      ",",      ";",      "\"",         " ",          "  ",     "\t",      "\n",
      "\r\n",   "\v",     "-",          "@",          "\u00e9", "e\u0301", "\u0301",
      "\u200d", "\u00ad", "\U0001F1E6", "\U0001F1E9", "\u05d0", "\u30a2",  "\U0001F600",
      "\u00a0", "\u2019", "\u3000",     "\u0663",     "\u4e00", "\u00b7",  "\u200b"};
  std::mt19937 random(20);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const auto count = std::uniform_int_distribution<std::size_t>(1, 24)(random);
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    std::vector<char> breaks(text.size());
    u8_wordbreaks(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), breaks.data());
    std::vector<std::size_t> offsets(text.size() + 1);
    std::iota(offsets.begin(), offsets.end(), 0);
    std::ranges::shuffle(offsets, random);
    const WordBounds bounds(text);
    for (const auto offset : offsets) {
      const bool expected = offset == 0 || offset == text.size() || breaks[offset] != 0;
      ASSERT_EQ(bounds.is_boundary(offset), expected) << '"' << text << "\" at " << offset;
    }
  }
}

}  // namespace format_nick_test
}  // namespace
