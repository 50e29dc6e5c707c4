/*
 * Builds the publishable location element by coarsening the position first and serializing only
 * that result.
 */
#include "tessarin_proto/ops/user_location.hpp"

#include "tessarin_proto/geoloc.hpp"

namespace tessarin_proto::ops::user_location {

xmpp::Element location_payload(const tessarin_core::models::GeoLocation& location) {
  return geoloc::serialize(geoloc::coarsen_keeping_label(location));
}

}  // namespace tessarin_proto::ops::user_location
