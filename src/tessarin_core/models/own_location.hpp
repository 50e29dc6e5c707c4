#pragma once

// The location records that the location queries answer: the own last published location and
// the contacts' stored ones. Part of tessarin_core::models.

#include <cstdint>
#include <string>

namespace tessarin_core::models {

// The own location last published, as stored.
struct PublishedLocation {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;
  // Unix seconds.
  std::int64_t updated_at = 0;
  bool operator==(const PublishedLocation&) const = default;
};

// One contact's stored location for the map.
struct ContactMapRow {
  std::string jid;
  // The roster name, else the chat name, else the JID.
  std::string display_name;
  std::string label;
  // The contact's avatar file URL; empty when none.
  std::string photo;
  double latitude = 0.0;
  double longitude = 0.0;
  // Unix seconds.
  std::int64_t updated_at = 0;
  bool encrypted = false;
  bool operator==(const ContactMapRow&) const = default;
};

}  // namespace tessarin_core::models
