#pragma once

// XEP-0082: XMPP Date and Time Profiles (section 3.2, DateTime): reading
// CCYY-MM-DDThh:mm:ss[.sss]TZD, where TZD is "Z" or a numeric offset "+hh:mm" / "-hh:mm",
// and writing the UTC form CCYY-MM-DDThh:mm:ssZ.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xmpp::xep::datetime {

// The instant as Unix seconds, fractions of a second dropped; nothing when the text is no
// DateTime (a missing time zone designator included) or names no valid date and time.
std::optional<std::int64_t> parse_unix_seconds(std::string_view text);

// The instant in UTC, whole seconds: "1970-01-01T00:00:00Z".
std::string format_unix_seconds(std::int64_t seconds);

}  // namespace xmpp::xep::datetime
