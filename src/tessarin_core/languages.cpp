/*
 * Serves a fixed table of languages: one function copies every row out as owned strings, the other
 * finds a single row by its code and builds a display name from it.
 */
#include "tessarin_core/languages.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace tessarin_core::languages {
namespace {

struct Row {
  std::string_view code;
  std::string_view english_name;
  std::string_view autonym;
};

constexpr Row kRows[] = {
#include "tessarin_core/languages_table.inc"
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::vector<LanguageEntry> all() {
  std::vector<LanguageEntry> entries;
  entries.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    entries.push_back(
        {std::string(row.code), std::string(row.english_name), std::string(row.autonym)});
  }
  return entries;
}

std::string display_name(std::string_view code) {
  const auto trimmed = base::trim_white_space(code);
  if (trimmed.empty()) return {};
  // Only the first separator splits: "zh-Hant-TW" gives the base "zh" and the region "Hant-TW".
  // With no separator the base is the whole text.
  const auto separator = trimmed.find_first_of("_-");
  const auto base = trimmed.substr(0, separator);
  // The npos case needs its own branch: npos + 1 wraps to 0, so "en" would become its own region
  // and give "English (EN)".
  const auto region =
      separator == std::string_view::npos ? std::string_view{} : trimmed.substr(separator + 1);
  const auto lower = ascii_lower(base);
  const auto row = std::ranges::find(kRows, std::string_view(lower), &Row::code);
  if (row == std::end(kRows)) return std::string(trimmed);
  std::string name(row->english_name);
  // A code such as "en-" has an empty region and gets no empty parentheses.
  if (!region.empty()) name += " (" + ascii_upper(region) + ")";
  return name;
}

}  // namespace tessarin_core::languages
