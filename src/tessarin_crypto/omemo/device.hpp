#pragma once

// The records of OMEMO devices and bundles that the engine and its callers share.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp/xep/0384_omemo.hpp"

namespace tessarin_crypto::omemo::device {

// The two OMEMO versions, named by their namespace URIs.
enum class OmemoNamespace { Legacy, Omemo2 };

inline constexpr std::string_view kLegacyNs = xmpp::xep::omemo::kLegacyNs;
inline constexpr std::string_view kOmemo2Ns = xmpp::xep::omemo::kOmemo2Ns;

constexpr std::string_view namespace_uri(OmemoNamespace ns) {
  return ns == OmemoNamespace::Omemo2 ? kOmemo2Ns : kLegacyNs;
}
constexpr std::string_view namespace_uri(bool omemo2) {
  return omemo2 ? kOmemo2Ns : kLegacyNs;
}
// Exactly one of the two URIs, else none.
constexpr std::optional<OmemoNamespace> parse_namespace(std::string_view text) {
  if (text == kLegacyNs) return OmemoNamespace::Legacy;
  if (text == kOmemo2Ns) return OmemoNamespace::Omemo2;
  return std::nullopt;
}

// One entry of a fetched device list (the XMPP library reads it).
using OmemoDeviceEntry = xmpp::xep::omemo::DeviceEntry;
using xmpp::xep::omemo::parse_device_list_entries;

// A device's published bundle: keys in the namespace's wire form, base64-decoded.
struct OmemoBundle {
  std::vector<std::uint8_t> identity_key;
  std::vector<std::uint8_t> signed_prekey_public;
  std::vector<std::uint8_t> signed_prekey_signature;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> prekeys;
  std::uint32_t device_id = 0;
  std::uint32_t signed_prekey_id = 0;
};

// Whether a child of a decrypted "urn:xmpp:sce:1" <content> element is kept as payload: not a
// jabber:client <body>, and none of the hints, stanza-id, encryption-marker, addressing and
// occupant-id elements, which the envelope must not override.
bool keep_sce_content_child(const xmpp::Element& child);

}  // namespace tessarin_crypto::omemo::device
