/*
 * Pins the size, order and sample rows of the language table, and how display_name takes a code
 * apart.
 */
#include "tessarin_core/languages.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace languages = tessarin_core::languages;

TEST(Languages, TheTable) {
  const auto all = languages::all();
  ASSERT_EQ(all.size(), 184u);
  EXPECT_EQ(all.front(), (languages::LanguageEntry{"ab", "Abkhazian", "Аԥсшәа"}));
  EXPECT_EQ(all.back().code, "zu");
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, &languages::LanguageEntry::english_name));
  // Gives the index of a code's row so that neighbours can be compared. An unknown code gives
  // all.size(), which is no valid index.
  const auto at = [&](std::string_view code) {
    return std::ranges::find(all, code, &languages::LanguageEntry::code) - all.begin();
  };
  // "Modern Greek": its qualifier "(1453-)" dropped, sorted under M.
  EXPECT_EQ(all[at("el")].english_name, "Modern Greek");
  EXPECT_EQ(at("el"), at("mh") + 1);
  EXPECT_EQ(at("mn"), at("el") + 1);
  EXPECT_EQ(all[at("de")].autonym, "Deutsch");
  EXPECT_EQ(all[at("nb")].english_name, "Norwegian Bokmål");
  // Rows without a known autonym must hold the empty text, not a copy of the English name.
  for (std::string_view code :
       {"ae", "ay", "cr", "fj", "gn", "hz", "ho", "io", "ie", "ik", "kr", "kv",
        "kg", "la", "mh", "na", "ng", "oj", "pi", "sc", "sh", "tw", "wa", "za"}) {
    EXPECT_EQ(all[at(code)].autonym, "") << code;
  }
}

TEST(Languages, DisplayName) {
  // An unknown base brings back the whole trimmed code, so "xx_YY" gets no parentheses, and the
  // three-letter "deu" is not matched to German.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pt_BR", "Portuguese (BR)"},
      {"EN", "English"},
      {"  de  ", "German"},
      {"sr-latn", "Serbian (LATN)"},
      {"zh-Hant-TW", "Chinese (HANT-TW)"},
      {"en-", "English"},
      {"xx_YY", "xx_YY"},
      {"   ", ""},
      {"deu", "deu"},
      {"el", "Modern Greek"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(languages::display_name(code), name) << code;
}

}  // namespace
