#include "tessarin_core/format/nick_trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tessarin_core/regex/regex.hpp"

namespace {
namespace nick_trie_test {

using tessarin_core::format::NickTrie;
using tessarin_core::regex::Regex;
using tessarin_core::regex::regex_literal;

// Every find in the text from the start on, each from the end of the last (possessive included),
// as (start, end, extent end, nick).
std::vector<std::vector<std::size_t>> all_found(const NickTrie& trie, std::string_view text) {
  std::vector<std::vector<std::size_t>> out;
  NickTrie::Found found;
  for (std::size_t from = 0; trie.find(text, from, found); from = found.extent_end) {
    out.push_back({found.start, found.end, found.extent_end, found.nick});
  }
  return out;
}

TEST(NickTrie, LeftmostThenLongest) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::size_t>> found;
  };
  // Longest first, as the highlighter orders them.
  const std::vector<std::string_view> nicks = {"Alice", "Ali", "bob", "\u00e9l\u00e9"};
  const NickTrie trie(nicks);
  const Case cases[] = {
      {"", {}},
      {"nobody here", {}},
      {"Alice", {{0, 5, 5, 0}}},
      {"Alic", {{0, 3, 3, 1}}},  // the shorter nick where the longer one breaks off
      {"Alibob", {{0, 3, 3, 1}, {3, 6, 6, 2}}},
      {"xAlice's bob\u2019s", {{1, 6, 8, 0}, {9, 12, 16, 2}}},
      {"bob'", {{0, 3, 3, 2}}},
      {"bob\u2019", {{0, 3, 3, 2}}},
      {"bobob", {{0, 3, 3, 2}}},  // matches do not overlap
      {"\u00e9l\u00e9!", {{0, 5, 5, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_found(trie, c.text), c.found) << c.text;
  EXPECT_TRUE(NickTrie().empty());
  EXPECT_FALSE(trie.empty());
}

// The trie finds what the alternation of the nicks, longest first, with the optional possessive
// finds: the same ranges and the same nick, on random texts made of the nicks' pieces.
TEST(NickTrie, AsTheAlternationOfTheNicks) {
  const std::vector<std::string_view> nicks = {"annabel",  "anna", "ann",    "an",
                                               "\u00e5sa", "bo",   "b\u00f6"};
  const NickTrie trie(nicks);
  std::string pattern = "(";
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += regex_literal(nicks[i]);
  }
  pattern += ")(['\\x{2019}]s)?";
  const auto regex = Regex::compile(pattern);
  ASSERT_TRUE(regex);
  const std::vector<std::string_view> pieces = {"a", "n", "b",      "e",      "l",      "o", " ",
                                                "'", "s", "\u2019", "\u00e5", "\u00f6", "sa"};
  std::mt19937 random(20);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const auto length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    std::vector<std::vector<std::size_t>> expected;
    Regex::Iterator matches(*regex, text);
    while (const auto* match = matches.next()) {
      const auto nick = text.substr(match->start(1), match->end(1) - match->start(1));
      const auto index = std::find(nicks.begin(), nicks.end(), nick) - nicks.begin();
      expected.push_back(
          {match->start(), match->end(1), match->end(), static_cast<std::size_t>(index)});
    }
    ASSERT_EQ(all_found(trie, text), expected) << text;
  }
}

}  // namespace nick_trie_test
}  // namespace
