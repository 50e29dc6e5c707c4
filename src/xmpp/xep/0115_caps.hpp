#pragma once

// XEP-0115: Entity Capabilities (sections 4 and 5): the <c/> element of presences and the
// verification string hashed into its "ver".

#include <string>
#include <string_view>

#include "xmpp/element.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace xmpp::xep::caps {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/caps";

// The verification string of sections 5.1 and 5.4: each identity as "category/type/lang/name<"
// and each feature as "feature<", both lists sorted by their bytes, then each extension form
// in the order of its FORM_TYPE: that value and "<", then its other fields sorted by var, each
// as "var<" and its values sorted, each followed by "<".
std::string verification_string(const disco::DiscoInfo& info);
// The Base64 form of the SHA-1 digest of the verification string.
std::string sha1_ver(const disco::DiscoInfo& info);

struct Caps {
  std::string hash;
  std::string node;
  std::string ver;

  // <c hash node ver/>.
  Element to_element() const;
};

}  // namespace xmpp::xep::caps
