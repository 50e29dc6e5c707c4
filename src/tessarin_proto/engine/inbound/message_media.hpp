#pragma once

// The attachment a received message announces. Part of
// tessarin_proto::engine::inbound::message.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/enums.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::inbound::message {

struct ParsedMedia {
  tessarin_core::enums::MessageType type = tessarin_core::enums::MessageType::Document;
  // The download URL unless it is an aesgcm:// one.
  std::string media_path;
  // The aesgcm:// URL of an encrypted file.
  std::string image_source;
  std::string file_name;
  std::string media_type;
  std::string thumbnail;
  // The message text, trimmed, is exactly the URL.
  bool body_is_url = false;

  bool operator==(const ParsedMedia&) const = default;
};

// Whether a URL from the network may be fetched: only http://, https:// and aesgcm:// ones.
bool is_fetchable_url(std::string_view url);

// The attachment of a stateless file-sharing element (plain, or encrypted with AES-256-GCM),
// else of the first out-of-band element with a URL, else of a body that is nothing but one
// URL of a recognised file kind (any aesgcm:// URL). `text` is the body after fallback
// stripping.
std::optional<ParsedMedia> extract_media(xmpp::ElementRange payloads, std::string_view text);

}  // namespace tessarin_proto::engine::inbound::message
