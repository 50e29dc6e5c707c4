#pragma once

// The languages offered as translation targets (the two-letter ISO 639-1 languages) and the
// readable name of a language code.

#include <string>
#include <string_view>
#include <vector>

namespace tessarin_core::languages {

struct LanguageEntry {
  // The ISO 639-1 code.
  std::string code;
  // The English reference name (ISO 639-3), without a trailing parenthesised qualifier.
  std::string english_name;
  // The language's own name for itself; empty when none is known.
  std::string autonym;

  bool operator==(const LanguageEntry&) const = default;
};

// The 184 ISO 639-1 languages, ordered by English name (byte order).
std::vector<LanguageEntry> all();

// A readable name for a code such as "de", "pt_BR" or "zh-Hant": the English name of the base
// language, with the region (or script) upper-cased in parentheses after it. A code whose base
// is no ISO 639-1 code comes back as given (trimmed); blanks give the empty text.
std::string display_name(std::string_view code);

}  // namespace tessarin_core::languages
