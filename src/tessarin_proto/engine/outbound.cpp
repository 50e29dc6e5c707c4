/*
 * Assembles the account's own presence and the capabilities hash it advertises. build_presence
 * picks the type and passes only an available presence to decorate_available, which appends
 * children to the element it is given and so must run once per stanza. The hash is computed anew
 * from the feature list on every call, so it follows a change in what client_features returns.
 */
#include "tessarin_proto/engine/outbound.hpp"

#include <utility>
#include <vector>

#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/ssn.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/xep/0082_datetime.hpp"
#include "xmpp/xep/0115_caps.hpp"
#include "xmpp/xep/0153_vcard_update.hpp"
#include "xmpp/xep/0319_idle.hpp"

namespace tessarin_proto::engine::outbound {
namespace {

// Two lower-case digits per byte, high half first, so 20 bytes always give 40 characters: 0x0a
// becomes "0a", keeping its leading zero.
std::string hex(const std::array<std::uint8_t, 20>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace

std::string caps_ver() {
  // Held in a variable because begin() and end() below must come from the same container.
  auto features = inbound::iq::client_features();
  return xmpp::xep::caps::sha1_ver({{std::string(kIdentityCategory), std::string(kIdentityType),
                                     std::string(kIdentityLang), std::string(kIdentityName)}},
                                   std::vector<std::string>(features.begin(), features.end()));
}

void decorate_available(xmpp::Element& presence, const PresenceDetails& details) {
  const std::string client_ns(xmpp::ns::kClient);
  presence.append(
      xmpp::xep::caps::sha1_element(std::string(xmpp::xep::ssn::kProjectUri), caps_ver()));
  xmpp::Element photo("photo", std::string(xmpp::xep::vcard_update::kNs));
  if (details.photo) photo.append_text(hex(*details.photo));
  presence.append(
      xmpp::Element("x", std::string(xmpp::xep::vcard_update::kNs)).append(std::move(photo)));
  if (details.show) {
    presence.append(xmpp::Element("show", client_ns).append_text(xmpp::show_name(*details.show)));
  }
  if (details.status && !details.status->empty()) {
    presence.append(xmpp::Element("status", client_ns).append_text(*details.status));
  }
  // Written even when 0. std::to_string takes the int8_t as an int, so -1 comes out as "-1" and
  // not as a character.
  presence.append(
      xmpp::Element("priority", client_ns).append_text(std::to_string(details.priority)));
  if (details.idle_since) {
    presence.append(
        xmpp::Element("idle", std::string(xmpp::xep::idle::kNs))
            .set_attr("since", xmpp::xep::datetime::format_unix_seconds(*details.idle_since)));
  }
}

xmpp::Element build_presence(bool available, PresenceDetails details) {
  if (!available) return xmpp::make_presence(xmpp::PresenceType::Unavailable);
  xmpp::Element presence = xmpp::make_presence(xmpp::PresenceType::Available);
  decorate_available(presence, details);
  return presence;
}

}  // namespace tessarin_proto::engine::outbound
