#pragma once

// The records of OMEMO devices and bundles that the engine and its callers share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

// The publish-subscribe node of the device list: the URI with ".devicelist" (legacy) or
// ":devices" (OMEMO 2).
std::string device_list_node(OmemoNamespace ns);
// The node of a device's bundle: one node per device in the legacy version (the URI,
// ".bundles:" and the id), one node for every device in OMEMO 2 (the URI and ":bundles").
std::string bundle_node(OmemoNamespace ns, std::uint32_t device);

// One entry of a fetched device list (the XMPP library reads it).
using OmemoDeviceEntry = xmpp::xep::omemo::DeviceEntry;
using xmpp::xep::omemo::parse_device_list_entries;

// The device-list element: <list/> (legacy) or <devices/> (OMEMO 2) with one <device id/>
// per entry in order; only OMEMO 2 carries the label and its signature.
xmpp::Element build_device_list_entries(OmemoNamespace ns,
                                        const std::vector<OmemoDeviceEntry>& entries);

// A device's published bundle: keys in the namespace's wire form, base64-decoded.
struct OmemoBundle {
  std::vector<std::uint8_t> identity_key;
  std::vector<std::uint8_t> signed_prekey_public;
  std::vector<std::uint8_t> signed_prekey_signature;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> prekeys;
  std::uint32_t device_id = 0;
  std::uint32_t signed_prekey_id = 0;
};

// The child of a bundle that is absent or whose key cannot be read, by its name in the
// version's vocabulary.
struct BundleParseError {
  enum class Kind : std::uint8_t { Missing, Invalid };
  Kind kind = Kind::Missing;
  std::string child;
  // "missing <ik>" or "<ik> is empty or not valid base64".
  std::string to_string() const;
  bool operator==(const BundleParseError&) const = default;
};

// The <bundle/> element of the version: signed prekey, its signature, identity key and the
// one-time prekeys (the <prekeys/> container always present), keys in standard base64.
xmpp::Element build_bundle(OmemoNamespace ns, const OmemoBundle& bundle);
// Reads a bundle by local names only; the first failing of identity key, signed prekey and
// signature is the error, unusable one-time prekeys are left out. `device` becomes the
// bundle's device id.
std::expected<OmemoBundle, BundleParseError> parse_bundle(OmemoNamespace ns, std::uint32_t device,
                                                          const xmpp::Element& bundle);

// Whether a child of a decrypted "urn:xmpp:sce:1" <content> element is kept as payload: not a
// jabber:client <body>, and none of the hints, stanza-id, encryption-marker, addressing and
// occupant-id elements, which the envelope must not override.
bool keep_sce_content_child(const xmpp::Element& child);

}  // namespace tessarin_crypto::omemo::device
