// Compiles constant patterns with PCRE2 and returns matches as byte offsets into the subject. The
// width must be defined before pcre2.h is included, as it selects the 8-bit functions that the
// names below map to. Both searches end in find_checked, which runs one attempt under the limits
// of the thread's match context and copies the offsets out. find leaves the UTF-8 check to PCRE2,
// while find_all makes it once and turns it off for its attempts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tessarin_proto/link_preview/regex.hpp"

#include <pcre2.h>

#include <cstdlib>
#include <memory>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tessarin_proto::link_preview::regex {

namespace {

// Bounds the backtracking of one match attempt.
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Limits how deeply backtracking may nest, and with it the memory an attempt can use.
constexpr std::uint32_t kDepthLimit = 10'000;

struct MatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchContext() {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
  }
  ~MatchContext() { pcre2_match_context_free(context); }
};

// One context per thread, made at the thread's first match and freed when the thread ends, so no
// locking is needed. Callers must not free it.
pcre2_match_context* match_context() {
  thread_local MatchContext context;
  return context.context;
}

}  // namespace

// A match holds offsets only, so the subject must be the same text that was searched. The result
// points into it.
std::string_view Match::group(std::string_view subject, std::size_t i) const {
  if (!has(i)) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

// A constructed Pattern always holds compiled code, since failure aborts. The pattern itself is
// not checked for UTF-8, so it must be valid.
Pattern::Pattern(std::string_view pattern, std::string_view what) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
  if (code_ == nullptr) {
    base::log::error("tessarin_proto::link_preview", "{}", what);
    std::abort();
  }
}

Pattern::~Pattern() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::optional<Match> Pattern::find(std::string_view subject, std::size_t start) const {
  return find_checked(subject, start, 0);
}

// Passing PCRE2_NO_UTF_CHECK in options requires a subject already known to be valid UTF-8;
// without that the behaviour is undefined.
std::optional<Match> Pattern::find_checked(std::string_view subject, std::size_t start,
                                           std::uint32_t options) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, options, data.get(), match_context());
  // No match, the match limit and every other failure alike give no match.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // rc is one more than the highest group that took part. Unset groups below it become empty
  // entries and those above it are left out, which is why Match::has also tests the index.
  Match out;
  for (int i = 0; i < rc; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      out.groups.emplace_back();
    } else {
      out.groups.emplace_back(std::pair{ovector[2 * i], ovector[2 * i + 1]});
    }
  }
  return out;
}

std::vector<Match> Pattern::find_all(std::string_view subject) const {
  std::vector<Match> out;
  // The subject is checked once; the later attempts skip the check.
  if (!base::is_valid_utf8(subject)) return out;
  std::size_t start = 0;
  // start may equal the size, so that an empty match at the very end is found and an empty subject
  // is tried once.
  while (start <= subject.size()) {
    auto match = find_checked(subject, start, PCRE2_NO_UTF_CHECK);
    if (!match) break;
    // Copied before the match is moved into the result, as the next start depends on both offsets.
    const auto [begin, end] = *match->groups.front();
    out.push_back(std::move(*match));
    start = end > begin ? end : end + 1;
  }
  return out;
}

}  // namespace tessarin_proto::link_preview::regex
