/*
 * Lower-cases text, writes local clock times and recognises URL schemes; `is_external_link_url`
 * looks up what `protocol_url_scheme` finds in `kExternalSchemes`.
 */
#include "tessarin_core/format.hpp"

#include <algorithm>
#include <ctime>

#include "base/utf8.hpp"
#include "tessarin_core/format/ascii.hpp"
#include "tessarin_core/format/local_minutes.hpp"
#include "tessarin_core/models/occupants.hpp"

namespace tessarin_core::format {

std::string to_lower(std::string_view text) {
  return models::lower_nick(text);
}

std::string local_hm(std::int64_t t) {
  std::time_t time = static_cast<std::time_t>(t);
  std::tm local{};
  // A value that `time_t` cannot hold, or that `localtime_r` rejects, is shown as time 0 in the
  // local zone.
  if (static_cast<std::int64_t>(time) != t || !localtime_r(&time, &local)) {
    time = 0;
    localtime_r(&time, &local);
  }
  return hours_minutes(local);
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
