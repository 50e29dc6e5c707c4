#pragma once

// XEP-0115: Entity Capabilities (sections 4 and 5): the <c/> element of presences and the
// verification string that hashes an entity's identities and features.

#include <string>
#include <string_view>
#include <vector>

#include "xmpp/element.hpp"

namespace xmpp::xep::caps {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/caps";

struct Identity {
  std::string category;
  std::string type;
  std::string lang;
  std::string name;
};

// The verification string of section 5.1 (identities and features, no extended forms),
// hashed with SHA-1 and Base64-encoded.
std::string sha1_ver(std::vector<Identity> identities, std::vector<std::string> features);
// <c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='...' ver='...'/>.
Element sha1_element(std::string node, std::string ver);

}  // namespace xmpp::xep::caps
