#include "tessarin_core/format.hpp"

#include <unicase.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/utf8.hpp"

namespace tessarin_core::format {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::size_t length = 0;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> lowered(
      u8_tolower(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, nullptr,
                 nullptr, &length),
      &std::free);
  if (!lowered) return std::string(text);
  return std::string(reinterpret_cast<const char*>(lowered.get()), length);
}

std::string local_hm(std::int64_t t) {
  std::time_t time = static_cast<std::time_t>(t);
  std::tm local{};
  if (static_cast<std::int64_t>(time) != t || !localtime_r(&time, &local)) {
    time = 0;
    localtime_r(&time, &local);
  }
  // Written by hand: every message row read back builds one.
  const char hm[] = {
      static_cast<char>('0' + local.tm_hour / 10), static_cast<char>('0' + local.tm_hour % 10), ':',
      static_cast<char>('0' + local.tm_min / 10), static_cast<char>('0' + local.tm_min % 10)};
  return std::string(hm, sizeof hm);
}

std::optional<std::string_view> protocol_url_scheme(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const auto scheme = text.substr(0, sep);
  if (!is_ascii_letter(scheme.front())) return std::nullopt;
  const bool valid = std::ranges::all_of(scheme, [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  return scheme;
}

bool is_external_link_url(std::string_view text) {
  auto scheme = protocol_url_scheme(text);
  return scheme && std::ranges::any_of(kExternalSchemes, [&](std::string_view s) {
           return base::equals_ignoring_ascii_case(*scheme, s);
         });
}

}  // namespace tessarin_core::format
