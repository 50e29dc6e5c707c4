#pragma once

// Short text forms for display: local clock times and the test whether a link may be shown
// as an external link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin_core::format {

// The local time of day of Unix seconds `t` as "HH:MM" (seconds dropped); a time outside
// the representable range counts as the epoch.
std::string local_hm(std::int64_t t);

// The scheme of "scheme://rest": an ASCII letter followed by ASCII letters, digits, "+", "-"
// or "."; nothing when the text has no "://" after a scheme of that form.
std::optional<std::string_view> protocol_url_scheme(std::string_view text);

// Whether the text is a link of one of the schemes shown as external links (http, https,
// xmpp, geo, mailto and the like; compared without regard to ASCII case).
bool is_external_link_url(std::string_view text);

}  // namespace tessarin_core::format
