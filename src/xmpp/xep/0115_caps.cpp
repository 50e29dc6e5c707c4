#include "xmpp/xep/0115_caps.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/base64.hpp"
#include "xmpp/sasl/crypto.hpp"

namespace xmpp::xep::caps {

std::string sha1_ver(std::vector<Identity> identities, std::vector<std::string> features) {
  std::sort(identities.begin(), identities.end(), [](const Identity& a, const Identity& b) {
    return std::tie(a.category, a.type, a.lang, a.name) <
           std::tie(b.category, b.type, b.lang, b.name);
  });
  std::sort(features.begin(), features.end());
  std::string s;
  for (const Identity& identity : identities) {
    s += identity.category + "/" + identity.type + "/" + identity.lang + "/" + identity.name + "<";
  }
  for (const std::string& feature : features) s += feature + "<";
  return base::base64::encode(sasl::digest(sasl::Hash::Sha1, s));
}

Element sha1_element(std::string node, std::string ver) {
  return Element("c", std::string(kNs))
      .set_attr("hash", "sha-1")
      .set_attr("node", std::move(node))
      .set_attr("ver", std::move(ver));
}

}  // namespace xmpp::xep::caps
