#pragma once

// XEP-0359: Unique and Stable Stanza IDs (sections 3 and 4): <stanza-id/>, the id an archive
// or room gave a stanza together with the JID that gave it, and <origin-id/>, the sender's id.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"

namespace xmpp::xep::sid {

inline constexpr std::string_view kNs = "urn:xmpp:sid:0";

struct StanzaId {
  std::string id;
  Jid by;

  // Reads <stanza-id/>; fails on another element, a missing id or a by that is no JID.
  static base::Result<StanzaId> parse(const Element& element);
  // <stanza-id id by/>.
  Element to_element() const {
    return Element("stanza-id", std::string(kNs)).set_attr("id", id).set_attr("by", by.str());
  }

  bool operator==(const StanzaId&) const = default;
};

struct OriginId {
  std::string id;

  // Reads <origin-id/>; fails on another element or a missing id.
  static base::Result<OriginId> parse(const Element& element);
  Element to_element() const { return Element("origin-id", std::string(kNs)).set_attr("id", id); }

  bool operator==(const OriginId&) const = default;
};

}  // namespace xmpp::xep::sid
