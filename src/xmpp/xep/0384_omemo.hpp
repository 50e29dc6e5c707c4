#pragma once

// XEP-0384: OMEMO Encryption, the device list of both versions the system speaks: the legacy
// "eu.siacs.conversations.axolotl" (version 0.3, section 4.3: <list/> of <device/>) and
// OMEMO 2 "urn:xmpp:omemo:2" (version 0.8, section 4.2: <devices/> of <device/> with labels);
// and the recognition of the legacy version's elements (sections 4.3 to 4.5).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"

namespace xmpp::xep::omemo {

inline constexpr std::string_view kLegacyNs = "eu.siacs.conversations.axolotl";
inline constexpr std::string_view kOmemo2Ns = "urn:xmpp:omemo:2";
inline constexpr std::string_view kLegacyDeviceListNode =
    "eu.siacs.conversations.axolotl.devicelist";
inline constexpr std::string_view kOmemo2DeviceListNode = "urn:xmpp:omemo:2:devices";

struct DeviceEntry {
  std::uint32_t id = 0;
  std::optional<std::string> label;
  // The "labelsig" attribute as carried; neither decoded nor checked here.
  std::optional<std::string> label_signature;
  bool operator==(const DeviceEntry&) const = default;
};

// The entries of a device-list element: its children whose local name is "device" (in any
// namespace), in order; a child whose "id" is no unsigned 32-bit decimal number (an optional
// "+" and leading zeros allowed) is left out. Labels are read only for OMEMO 2.
std::vector<DeviceEntry> parse_device_list_entries(const Element& list, bool omemo2);

// Whether the element is a legacy <list/> whose <device/> children all have a readable id.
bool is_legacy_device_list(const Element& element);
// Whether the element is a legacy <bundle/> holding what a session needs of it:
// <signedPreKeyPublic/> with its signedPreKeyId, <signedPreKeySignature/>, <identityKey/> and
// <prekeys/>.
bool is_legacy_bundle(const Element& element);
// Whether the element is a legacy <encrypted/> whose <header/> names the sending device (sid)
// and holds the <iv/>.
bool is_legacy_encrypted(const Element& element);

}  // namespace xmpp::xep::omemo
