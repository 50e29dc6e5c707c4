#include "xmpp/xep/0428_fallback_indication.hpp"

#include <charconv>

namespace xmpp::xep::fallback {

std::optional<std::uint32_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace xmpp::xep::fallback
