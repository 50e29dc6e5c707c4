/*
 * Tests the PCRE2 wrapper through its public interface: compiling, searching, iterating, named
 * groups and escaping. The iterator tests compare byte offsets, mostly gathered by all_matches,
 * since offsets show where each next search began.
 */
#include "tessarin_core/regex/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
namespace regex_test {

using tessarin_core::regex::Regex;
using tessarin_core::regex::regex_literal;

// Copies the offsets out at once, because next() returns a pointer to the iterator's single match,
// which the following call overwrites.
std::vector<std::pair<std::size_t, std::size_t>> all_matches(const Regex& regex,
                                                             std::string_view text,
                                                             std::size_t start = 0) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  Regex::Iterator matches(regex, text, start);
  while (const auto* match = matches.next()) out.emplace_back(match->start(), match->end());
  return out;
}

TEST(Regex, EmptyMatchesStepOverWholeCharacters) {
  const auto regex = Regex::constant("x*", "test pattern");
  // "é" is two bytes: the next try begins after it, never inside it.
  EXPECT_EQ(all_matches(regex, "\xC3\xA9x"),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 3}, {3, 3}}));
}

TEST(Regex, IteratorBeginsAtTheGivenOffset) {
  const auto regex = Regex::constant("ab", "test pattern");
  // Starting at byte 1 misses the first "ab", and the offsets still count from the beginning of
  // the text, not from the start.
  EXPECT_EQ(all_matches(regex, "ab ab ab", 1),
            (std::vector<std::pair<std::size_t, std::size_t>>{{3, 5}, {6, 8}}));
}

TEST(Regex, RunawayMatchCountsAsNoMatch) {
  // Nested quantifiers over a text that almost matches: the match limit ends the search.
  const auto regex = Regex::constant("^(a+)+$", "test pattern");
  // 40 letters can be split among the nested groups in 2^39 ways, and the final "b" makes each
  // fail, far beyond the limit of 1,000,000.
  const std::string text = std::string(40, 'a') + "b";
  EXPECT_FALSE(regex.found_in(text));
  EXPECT_TRUE(all_matches(regex, text).empty());
  EXPECT_TRUE(regex.found_in(std::string(40, 'a')));
}

TEST(Regex, GroupsByNameAndUnsetGroups) {
  // Groups are numbered from left to right, so "word" is 1 and "digits" is 2; "42" takes the
  // second branch and leaves group 1 unset.
  const auto regex = Regex::constant("(?P<word>[a-z]+)|(?P<digits>[0-9]+)", "test pattern");
  const int digits = regex.group("digits");
  ASSERT_EQ(digits, 2);
  Regex::Iterator matches(regex, "42");
  const auto* match = matches.next();
  ASSERT_NE(match, nullptr);
  EXPECT_FALSE(match->matched(1));
  EXPECT_TRUE(match->matched(digits));
  EXPECT_EQ(match->end(digits), 2u);
}

TEST(Regex, CompileRefusesABrokenPattern) {
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
}

TEST(Regex, LiteralMatchesItsTextOnly) {
  // Each text is paired with a different one that its escaped pattern must refuse. Unescaped,
  // "a.b" would match "axb" and "x{2}" would match "xx". The last text needs its length, or it
  // would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {{"a.b", "axb"},
                                                       {"(x)", "x"},
                                                       {"a b", "ab"},
                                                       {"c++", "cc"},
                                                       {"[ab]", "a"},
                                                       {"x{2}", "xx"},
                                                       {"a|b", "b"},
                                                       {"back\\slash", "backslash"},
                                                       {"d#e", "d"},
                                                       {"/-^$", "-"},
                                                       {std::string("n\0l", 3), "nl"}};
  for (const auto& [text, other] : cases) {
    // The anchors make the pattern cover the whole text, so a partial match can't pass.
    const auto regex = Regex::compile("^" + regex_literal(text) + "$");
    ASSERT_TRUE(regex.has_value()) << text;
    EXPECT_TRUE(regex->found_in(text)) << text;
    EXPECT_FALSE(regex->found_in(other)) << text;
  }
}

}  // namespace regex_test
}  // namespace
