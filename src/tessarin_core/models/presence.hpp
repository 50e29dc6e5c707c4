#pragma once

// One contact presence as the inbound path reports it. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>

namespace tessarin_core::models {

// A presence of one resource of a contact, available or unavailable.
struct PresenceUpdate {
  // The contact's bare JID.
  std::string jid;
  // Empty when the presence came from the bare JID.
  std::string resource;
  // "available", "away", "dnd", "xa" or "unavailable".
  std::string status;
  // The name of the contact's client, when known.
  std::optional<std::string> client_name;
  std::int8_t priority = 0;
  // The entity-capabilities version the presence announced.
  std::optional<std::string> caps_ver;
  // Unix seconds since which the contact is idle.
  std::optional<std::int64_t> idle_since;
  // Trimmed, at most 200 characters.
  std::optional<std::string> status_text;

  bool operator==(const PresenceUpdate&) const = default;
};

}  // namespace tessarin_core::models
