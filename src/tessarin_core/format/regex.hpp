#pragma once

// PCRE2 patterns as the format module uses them: compiled once for UTF-8 with Unicode
// properties and JIT, matched over text whose UTF-8 was checked once by the caller (so no
// match checks it again) and under a match limit, so that no text can make a match run away.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessarin_core::format {

class Regex {
 public:
  // None when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern, std::uint32_t options = 0);

  // The byte offsets of one match: group 0 and the numbered groups (unset groups are npos).
  class Match {
   public:
    std::size_t start(int group = 0) const { return ovector_[2 * group]; }
    std::size_t end(int group = 0) const { return ovector_[2 * group + 1]; }
    bool matched(int group) const { return start(group) != PCRE2_UNSET; }

   private:
    friend class Regex;
    const PCRE2_SIZE* ovector_ = nullptr;
  };

  // Successive non-overlapping matches in a valid UTF-8 text. The match limit ends the search
  // as if no further match existed.
  class Iterator {
   public:
    Iterator(const Regex& regex, std::string_view text);
    ~Iterator();
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next match, or none.
    const Match* next();

   private:
    const Regex& regex_;
    std::string_view text_;
    std::size_t offset_ = 0;
    pcre2_match_data* data_;
    Match match_;
  };

  // Whether the whole valid UTF-8 text matches from its start (anchor the pattern as needed).
  bool matches(std::string_view text) const;
  // The number of a named group.
  int group(const char* name) const;

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::shared_ptr<pcre2_code> code_;
};

// Escapes every character of the text that a pattern would read as syntax.
std::string regex_literal(std::string_view text);

}  // namespace tessarin_core::format
