#pragma once

// XEP-0084: User Avatar (sections 4.1 and 4.2): the <data/> payload holding the image bytes
// and the <metadata/> payload listing the available images (<info/>).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::avatar {

inline constexpr std::string_view kDataNs = "urn:xmpp:avatar:data";
inline constexpr std::string_view kMetadataNs = "urn:xmpp:avatar:metadata";

// Reads <data/>: the Base64 text (white space allowed) as bytes. Fails on another element
// or text that is no Base64.
base::Result<std::vector<std::uint8_t>> parse_data(const Element& data);

struct Info {
  std::uint32_t bytes = 0;
  std::optional<std::uint16_t> width;
  std::optional<std::uint16_t> height;
  // The SHA-1 of the image, in hexadecimal.
  std::string id;
  std::string type;
  std::optional<std::string> url;
  bool operator==(const Info&) const = default;
};

struct Metadata {
  // Empty: the publisher has no avatar.
  std::vector<Info> infos;

  // Reads <metadata/>. Fails on another element and on an info without a numeric bytes, an
  // id or a type.
  static base::Result<Metadata> parse(const Element& metadata);
};

}  // namespace xmpp::xep::avatar
