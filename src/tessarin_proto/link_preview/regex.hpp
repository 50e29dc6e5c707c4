#pragma once

// A compiled PCRE2 pattern (UTF, Unicode properties) for the link-preview readers. A match that
// runs into the match limit counts as no match, so a hostile page cannot make a scan run long.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessarin_proto::link_preview::regex {

// The groups of one match: [start, end) byte offsets, nothing for a group that did not take part.
struct Match {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  std::string_view group(std::string_view subject, std::size_t i) const;
  bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Pattern {
 public:
  // Aborts, after logging `what`, when the constant pattern does not compile.
  Pattern(std::string_view pattern, std::string_view what);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or after `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  std::optional<Match> find_checked(std::string_view subject, std::size_t start,
                                    std::uint32_t options) const;
  void* code_;
};

}  // namespace tessarin_proto::link_preview::regex
