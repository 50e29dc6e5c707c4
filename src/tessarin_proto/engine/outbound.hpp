#pragma once

// Builders of the stanzas with which the session announces itself: the own presence, with the
// entity capabilities of the client (XEP-0115), its avatar advertisement (XEP-0153) and, when
// the user is away from the device, the idle time (XEP-0319). None sends anything.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "xmpp/element.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::engine::outbound {

// The client's identity in service discovery and entity capabilities.
inline constexpr std::string_view kIdentityCategory = "client";
inline constexpr std::string_view kIdentityType = "phone";
inline constexpr std::string_view kIdentityLang = "en";
inline constexpr std::string_view kIdentityName = "Tessarin";

struct PresenceDetails {
  // Written only when present and not empty.
  std::optional<std::string> status;
  // Unix seconds of the last user activity.
  std::optional<std::int64_t> idle_since;
  // The SHA-1 of the own avatar; none: the advertisement says there is none.
  std::optional<std::array<std::uint8_t, 20>> photo;
  std::optional<xmpp::PresenceShow> show;
  std::int8_t priority = 0;
};

// The capabilities `ver` over the identity and the features the client advertises.
std::string caps_ver();
// Adds to an available presence, in this order: the capabilities element, the avatar
// advertisement, the show, the status, the priority and the idle element.
void decorate_available(xmpp::Element& presence, const PresenceDetails& details);
// An available presence without `to`, decorated; or, unavailable, a bare presence of type
// unavailable (the details are dropped).
xmpp::Element build_presence(bool available, PresenceDetails details);

}  // namespace tessarin_proto::engine::outbound
