#pragma once

// XEP-0082: XMPP Date and Time Profiles (section 3.2, DateTime): reading
// CCYY-MM-DDThh:mm:ss[.sss]TZD, where TZD is "Z" or a numeric offset "+hh:mm" / "-hh:mm".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xmpp::xep::datetime {

// The instant as Unix seconds, fractions of a second dropped; nothing when the text is no
// DateTime (a missing time zone designator included) or names no valid date and time.
std::optional<std::int64_t> parse_unix_seconds(std::string_view text);

// How a written DateTime names UTC: "Z" or "+00:00".
enum class UtcDesignator : std::uint8_t { Z, Offset };

// The instant in UTC with whole seconds (2025-03-01T17:45:00Z); nothing when its year falls
// outside 0000 to 9999, which the four-digit year cannot write.
std::optional<std::string> format_utc(std::int64_t unix_seconds,
                                      UtcDesignator designator = UtcDesignator::Z);
// The same with a fraction of a second (nanoseconds below 1e9): none when it is zero, else 3, 6
// or 9 digits, the fewest that keep every non-zero digit (.5 -> ".500", 1 ns -> ".000000001").
std::optional<std::string> format_utc_fraction(std::int64_t unix_seconds, std::uint32_t nanoseconds,
                                               UtcDesignator designator = UtcDesignator::Z);

}  // namespace xmpp::xep::datetime
