#include "tessarin_core/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

}  // namespace
