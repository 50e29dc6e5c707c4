#pragma once

// The live-location elements of urn:xmpp:live-location:0: <live-location id expires/> in the
// message that starts a session, <live-location-update id lat lon/> moving it and
// <live-location-stop id/> ending it. Reading them from a message's payloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::live_location {

inline constexpr std::string_view kNs = "urn:xmpp:live-location:0";

// <live-location id expires/>: a session that runs until `expires` (Unix seconds).
struct LiveLocationStart {
  std::string id;
  std::int64_t expires = 0;
  // Nothing when the expiry has no calendar date that can be written.
  std::optional<xmpp::Element> to_element() const;
};

// <live-location-update id lat lon/>.
struct LiveLocationUpdate {
  std::string id;
  double lat = 0.0;
  double lon = 0.0;
  xmpp::Element to_element() const;
  bool operator==(const LiveLocationUpdate&) const = default;
};

// <live-location-stop id/>.
struct LiveLocationStop {
  std::string id;
  xmpp::Element to_element() const;
};

// The session announced by the first readable start element; nothing when there is none or
// its id is empty (later ones are not tried).
std::optional<tessarin_core::models::LiveLocationMeta> parse_start(xmpp::ElementRange payloads);
// The first readable update element, when its id is not empty and its position within range.
std::optional<LiveLocationUpdate> parse_update(xmpp::ElementRange payloads);
// The session id of the first readable stop element, when not empty.
std::optional<std::string> parse_stop(xmpp::ElementRange payloads);

}  // namespace tessarin_proto::live_location
