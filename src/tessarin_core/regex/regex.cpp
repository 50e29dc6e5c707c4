#include "tessarin_core/regex/regex.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace tessarin_core::regex {
namespace {

// Far beyond what any of the patterns needs on a 64 KiB message or a 150 KiB page, small enough
// to stop a backtracking pattern long before it takes noticeable time.
constexpr std::uint32_t kMatchLimit = 1'000'000;

pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    auto* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kMatchLimit);
    return c;
  }();
  return context;
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | options, &error, &error_offset, nullptr);
  if (!code) return std::nullopt;
  // Without JIT the interpreter serves; the match limit holds either way.
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  Regex regex;
  regex.code_.reset(code, Free{});
  regex.jit_ = jit;
  return regex;
}

int Regex::match(std::string_view text, std::size_t offset, pcre2_match_data* data) const {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // The compiled code's own entry skips the checks of every call (the text was checked once);
  // the match limit holds on both paths.
  if (jit_)
    return pcre2_jit_match(code_.get(), subject, text.size(), offset, 0, data, match_context());
  return pcre2_match(code_.get(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, data,
                     match_context());
}

Regex Regex::constant(std::string_view pattern, std::string_view what) {
  auto regex = compile(pattern);
  if (!regex) {
    base::log::error("tessarin_core::regex", "{}", what);
    std::abort();
  }
  return std::move(*regex);
}

int Regex::group(const char* name) const {
  return pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(name));
}

bool Regex::found_in(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
  return match(text, 0, data.get()) >= 0;
}

Regex::Iterator::Iterator(const Regex& regex, std::string_view text, std::size_t start)
    : regex_(regex),
      text_(text),
      offset_(start),
      data_(pcre2_match_data_create_from_pattern(regex.code_.get(), nullptr)) {}

Regex::Iterator::~Iterator() {
  pcre2_match_data_free(data_);
}

const Regex::Match* Regex::Iterator::next() {
  if (offset_ > text_.size()) return nullptr;
  const int rc = regex_.match(text_, offset_, data_);
  if (rc < 0) {
    offset_ = text_.size() + 1;
    return nullptr;
  }
  match_.ovector_ = pcre2_get_ovector_pointer(data_);
  const std::size_t end = match_.end();
  if (end == match_.start()) {
    // An empty match: go on after the character it stands at.
    std::size_t step = end + 1;
    while (step < text_.size() && (static_cast<unsigned char>(text_[step]) & 0xC0) == 0x80) ++step;
    offset_ = step;
  } else {
    offset_ = end;
  }
  return &match_;
}

void Regex::Iterator::skip_to(std::size_t offset) {
  if (offset > offset_ && offset_ <= text_.size()) offset_ = std::min(offset, text_.size());
}

std::string regex_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}#- \t\n\r\f\v/").find(c) != std::string_view::npos ||
        c == '\0') {
      if (c == '\0') {
        out += "\\x{0}";
        continue;
      }
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace tessarin_core::regex
