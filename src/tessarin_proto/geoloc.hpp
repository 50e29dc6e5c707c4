#pragma once

// A location from a message's payloads or a published item: the first usable <geoloc/>
// (xmpp/xep/0080_user_location.hpp) as the shared location record, and geo: URIs (RFC 5870).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0080_user_location.hpp"

namespace tessarin_proto::geoloc {

// The location of the first element that is a readable <geoloc/> with a latitude within
// plus or minus 90 and a longitude within plus or minus 180; nothing when none is.
std::optional<tessarin_core::models::GeoLocation> parse(xmpp::ElementRange payloads);

// The <geoloc/> of a location: latitude and longitude always, accuracy and altitude when
// present, and the trimmed label, locality, region and country when not empty.
xmpp::Element serialize(const tessarin_core::models::GeoLocation& location);

// The location on the 0.05-degree grid (halves away from zero, clamped to the coordinate
// ranges, not-a-number kept), without accuracy and altitude; the label trimmed and cut to 200
// characters, locality, region and country trimmed.
tessarin_core::models::GeoLocation coarsen_keeping_label(
    const tessarin_core::models::GeoLocation& location);

// The latitude and longitude of a text beginning with "geo:": the part before the first ";"
// split at ","; the first two pieces, trimmed, must be numbers within range.
std::optional<std::pair<double, double>> parse_geo_uri(std::string_view text);
// The RFC 5870 URI of a point: "geo:" + latitude + "," + longitude, in the element's number
// form.
std::string geo_uri(double latitude, double longitude);

}  // namespace tessarin_proto::geoloc
