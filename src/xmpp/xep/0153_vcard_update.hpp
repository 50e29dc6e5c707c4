#pragma once

// XEP-0153: vCard-Based Avatars (section 3.2): the <x xmlns='vcard-temp:x:update'/> element of
// presences, which says whether the sender has an avatar and names its SHA-1 hash.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::vcard_update {

inline constexpr std::string_view kNs = "vcard-temp:x:update";

struct VcardUpdate {
  // Absent: no <photo/> child (the sender does not say). Empty: an empty <photo/> (no
  // avatar). Otherwise the hash bytes, decoded from the hexadecimal text.
  std::optional<std::vector<std::uint8_t>> photo;

  // Reads the update element. Fails on another element and on a photo text that is not
  // hexadecimal with an even number of digits (surrounding white space is allowed).
  static base::Result<VcardUpdate> parse(const Element& x);
  // <x/> with <photo/> holding the hash in lower-case hexadecimal when `photo` is present.
  Element to_element() const;

  bool operator==(const VcardUpdate&) const = default;
};

}  // namespace xmpp::xep::vcard_update
