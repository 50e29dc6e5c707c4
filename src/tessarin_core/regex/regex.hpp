#pragma once

// PCRE2 patterns as the libraries use them: compiled once for UTF-8 with Unicode properties and
// JIT, matched over text whose UTF-8 was checked once by the caller (so no match checks it
// again) and under a match limit, so that no text (a message, a fetched page) can make a match
// run away. A match that runs into the limit counts as no match.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessarin_core::regex {

class Regex {
 public:
  // None when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern, std::uint32_t options = 0);
  // A pattern written in the program: one that does not compile is a programming error, logged
  // with `what` before the process stops.
  static Regex constant(std::string_view pattern, std::string_view what);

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
    // From byte `start` on (where a character begins).
    Iterator(const Regex& regex, std::string_view text, std::size_t start = 0);
    ~Iterator();
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next match, or none.
    const Match* next();
    // Goes on from byte `offset` (where a character begins) when that lies further on: the caller
    // knows that no match begins before it.
    void skip_to(std::size_t offset);

   private:
    const Regex& regex_;
    std::string_view text_;
    std::size_t offset_ = 0;
    pcre2_match_data* data_;
    Match match_;
  };

  // Whether the pattern matches somewhere in the valid UTF-8 text (anchor it to match the whole).
  bool found_in(std::string_view text) const;
  // The number of a named group.
  int group(const char* name) const;

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  // pcre2_match for text whose UTF-8 was checked, straight into the compiled code when there is
  // some.
  int match(std::string_view text, std::size_t offset, pcre2_match_data* data) const;

  std::shared_ptr<pcre2_code> code_;
  bool jit_ = false;
};

// Escapes every character of the text that a pattern would read as syntax.
std::string regex_literal(std::string_view text);

}  // namespace tessarin_core::regex
