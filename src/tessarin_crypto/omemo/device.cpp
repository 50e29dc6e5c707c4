#include "tessarin_crypto/omemo/device.hpp"

#include <array>

namespace tessarin_crypto::omemo::device {

bool keep_sce_content_child(const xmpp::Element& child) {
  if (child.name() == "body" && child.ns() == "jabber:client") return false;
  static constexpr std::array<std::string_view, 5> kDropped = {
      "urn:xmpp:hints", "urn:xmpp:sid:0", "urn:xmpp:eme:0", "http://jabber.org/protocol/address",
      "urn:xmpp:occupant-id:0"};
  for (auto ns : kDropped) {
    if (child.ns() == ns) return false;
  }
  return true;
}

}  // namespace tessarin_crypto::omemo::device
