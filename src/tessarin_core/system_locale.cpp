/*
 * Picks a locale name from the environment and, separately, turns a locale name into a language
 * tag.
 */
#include "tessarin_core/system_locale.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"

namespace tessarin_core::system_locale {

std::string preferred_locale() {
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view first(language);
    // Without a colon, find gives npos and the whole value is kept; a leading colon, as in ":de",
    // gives an empty entry, and the variables below are tried.
    first = first.substr(0, first.find(':'));
    if (!first.empty()) return std::string(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string tag(base::trim_white_space(locale));
  std::ranges::replace(tag, '_', '-');
  if (base::equals_ignoring_ascii_case(tag, "C") ||
      base::equals_ignoring_ascii_case(tag, "POSIX")) {
    return {};
  }
  return tag;
}

}  // namespace tessarin_core::system_locale
