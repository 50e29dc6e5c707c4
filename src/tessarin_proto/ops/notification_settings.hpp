#pragma once

// The room notification setting (XEP-0492) that a bookmark's extension elements store for
// this client, in the current form ("urn:xmpp:notification-settings:1") and the older one
// (":0"), which takes precedence when both answer.

#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::notification_settings {

inline constexpr std::string_view kNs = "urn:xmpp:notification-settings:1";
inline constexpr std::string_view kLegacyNs = "urn:xmpp:notification-settings:0";

// The identity a policy is matched against.
struct ClientIdentity {
  std::string category;
  std::optional<std::string> identity_type;
};

// The identity of this client: category "client", type "phone".
ClientIdentity own_client_identity();

// The setting of the best matching policy of the first notify element (of each form) that
// has one; nothing when none applies.
std::optional<tessarin_core::enums::NotificationSetting> notification_setting(
    const std::vector<xmpp::Element>& extensions, const ClientIdentity& identity);

}  // namespace tessarin_proto::ops::notification_settings
