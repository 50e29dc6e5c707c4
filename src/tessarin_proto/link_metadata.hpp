#pragma once

// Link metadata carried in a message: an RDF <Description about='link'/> with Open Graph
// title, description and an image given as a data URL. Reading it from a message's payloads,
// writing it, and the record of a freshly fetched preview.

#include <optional>
#include <string>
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

// The <Description/> of the metadata: nothing when the address or the title is blank; the title
// and a description that is not blank cut to 200 characters; the image only when it is a
// base64 image data URL.
std::optional<xmpp::Element> serialize(const tessarin_core::models::LinkMetadata& meta);

// A preview as the fetcher returns it.
struct FetchedLinkMetadata {
  // The requested page's address as the URL parser writes it.
  std::string url;
  std::string title;
  std::optional<std::string> description;
  // A JPEG file.
  std::optional<std::string> thumbnail;

  bool operator==(const FetchedLinkMetadata&) const = default;
};

// The record of a fetched preview; the thumbnail becomes a "data:image/jpeg;base64," URL.
tessarin_core::models::LinkMetadata from_fetched(FetchedLinkMetadata fetched);

}  // namespace tessarin_proto::link_metadata
