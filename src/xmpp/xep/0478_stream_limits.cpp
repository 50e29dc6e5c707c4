/*
 * Reads the two optional stream limits, both through read_count, and stops at the first malformed
 * one.
 */
#include "xmpp/xep/0478_stream_limits.hpp"

#include <charconv>

namespace xmpp::xep::stream_limits {

namespace {

template <class T>
base::Result<std::optional<T>> read_count(const Element& limits, std::string_view name) {
  auto text = limits.child_text(name, kNs);
  // An absent child is a success holding an empty optional, which keeps "not advertised" apart
  // from a malformed count.
  if (!text) return std::optional<T>();
  T value{};
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The end comparison refuses trailing characters, as in "10k". Overflow depends on T: 4294967296
  // fails for idle-seconds but is accepted for max-bytes.
  if (ec != std::errc() || ptr != end || text->empty()) {
    return base::fail("stream limit <" + std::string(name) + "/> is no count: " + *text);
  }
  return std::optional<T>(value);
}

}  // namespace

bool is_feature(const Element& e) {
  return e.is("limits", kNs);
}

base::Result<Limits> Limits::parse(const Element& limits) {
  if (!is_feature(limits)) return base::fail("not a stream limits element");
  auto max_bytes = read_count<std::uint64_t>(limits, "max-bytes");
  if (!max_bytes) return max_bytes.error();
  auto idle_seconds = read_count<std::uint32_t>(limits, "idle-seconds");
  if (!idle_seconds) return idle_seconds.error();
  return Limits{*max_bytes, *idle_seconds};
}

}  // namespace xmpp::xep::stream_limits
