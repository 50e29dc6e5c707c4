#pragma once

// The small records that hang off a message: a shared place, link metadata, a live-location
// session, a reader and a stored translation. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>

namespace tessarin_core::models {

// A shared place (the values of a geolocation element).
struct GeoLocation {
  double latitude = 0.0;
  double longitude = 0.0;
  // Horizontal accuracy in metres.
  std::optional<double> accuracy;
  // Altitude in metres.
  std::optional<double> altitude;
  std::string label;
  std::string locality;
  std::string region;
  std::string country;

  // Locality, region and country, each trimmed of white space, without empty parts and exact
  // repeats, joined by ", ".
  std::string place_label() const;

  bool operator==(const GeoLocation&) const = default;
};

// Metadata of a linked page.
struct LinkMetadata {
  std::string about;
  std::string title;
  std::string description;
  // An image address, or a "data:image/jpeg;base64," URI of a thumbnail.
  std::optional<std::string> image;

  bool operator==(const LinkMetadata&) const = default;
};

// The live-location session a message belongs to.
struct LiveLocationMeta {
  std::string session_id;
  std::int64_t expires_ts = 0;
  bool stopped = false;

  bool operator==(const LiveLocationMeta&) const = default;
};

// One reader of a message.
struct MessageReader {
  std::string id;
  std::string name;
  std::string photo;

  bool operator==(const MessageReader&) const = default;
};

// One stored translation of a message body.
struct MessageTranslation {
  std::string lang;
  std::string body;
  std::string source_lang;
  std::string engine;
  bool reviewed = false;

  bool operator==(const MessageTranslation&) const = default;
};

}  // namespace tessarin_core::models
