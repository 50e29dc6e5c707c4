#pragma once

// Link metadata carried in a message: an RDF <Description about='link'/> with Open Graph
// title, description and an image given as a data URL. Reading it from a message's payloads.

#include <optional>
#include <string_view>

#include "tessarin_core/models.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::link_metadata {

inline constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view kOpenGraphNs = "https://ogp.me/ns#";

// The metadata of the first description whose about attribute (RDF namespace), trimmed, is an
// external link and which has a non-empty title; the title and description are trimmed and cut
// to 200 characters, the image kept only when it is a base64 image data URL.
std::optional<tessarin_core::models::LinkMetadata> parse(xmpp::ElementRange payloads);

}  // namespace tessarin_proto::link_metadata
