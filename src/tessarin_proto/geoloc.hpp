#pragma once

// XEP-0080 user location: reading the <geoloc/> element into the shared location record, the
// strict decimal number syntax of its coordinates, and geo: URIs (RFC 5870).

#include <optional>
#include <string_view>
#include <utility>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::geoloc {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/geoloc";

// The location of the first element that is a readable <geoloc/> with a latitude within
// plus or minus 90 and a longitude within plus or minus 180; nothing when none is.
std::optional<tessarin_core::models::GeoLocation> parse(xmpp::ElementRange payloads);

// A coordinate: optional sign, then inf, infinity or nan in any case, or decimal digits with
// at most one point and an optional exponent; no white space. A magnitude beyond a double is
// an infinity, one below the smallest subnormal a zero of the same sign.
std::optional<double> parse_number(std::string_view text);

// The latitude and longitude of a text beginning with "geo:": the part before the first ";"
// split at ","; the first two pieces, trimmed, must be numbers within range.
std::optional<std::pair<double, double>> parse_geo_uri(std::string_view text);

}  // namespace tessarin_proto::geoloc
