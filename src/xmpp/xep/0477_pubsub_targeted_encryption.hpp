#pragma once

// The envelope of Pubsub Targeted Encryption (XEP-0477): <encrypted xmlns='urn:xmpp:pte:0'/>
// naming the sealer's bare JID and the encryption scheme, around the scheme's own encrypted
// element. The system receives contacts' location items in it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::pte {

inline constexpr std::string_view kNs = "urn:xmpp:pte:0";

struct PteEncrypted {
  xmpp::BareJid by;
  // The scheme's namespace, such as "urn:xmpp:omemo:2".
  std::string type_;
  std::optional<std::string> lang;
  // The first child element, whatever its name.
  xmpp::Element payload;

  // Reads the envelope. Fails on another element, a missing "by" or "type", a "by" that is no
  // bare JID, text other than white space directly inside, and a missing child element.
  static base::Result<PteEncrypted> parse(const xmpp::Element& e);
  // <encrypted by type xml:lang?> around the payload.
  xmpp::Element to_element() const;

  bool operator==(const PteEncrypted&) const = default;
};

}  // namespace xmpp::xep::pte
