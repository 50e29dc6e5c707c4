#pragma once

// The user's own ambient location as its personal-eventing node carries it. Part of
// tessarin_proto::ops::user_location.

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::user_location {

// The <geoloc/> to publish: the location on the 0.05-degree grid, its place texts kept.
xmpp::Element location_payload(const tessarin_core::models::GeoLocation& location);

}  // namespace tessarin_proto::ops::user_location
