#pragma once

// XEP-0490: Message Displayed Synchronization (section 4): <displayed/> holding the XEP-0359
// stanza id of the last message a user's client displayed in one conversation.

#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0359_unique_stable_stanza_ids.hpp"

namespace xmpp::xep::mds {

inline constexpr std::string_view kNs = "urn:xmpp:mds:displayed:0";
// The personal eventing node of the displayed positions.
inline constexpr std::string_view kNode = "urn:xmpp:mds:displayed:0";

struct Displayed {
  sid::StanzaId stanza_id;

  // Reads <displayed/>; fails on another element or one without a readable stanza-id.
  static base::Result<Displayed> parse(const Element& element);
  Element to_element() const {
    return Element("displayed", std::string(kNs)).append(stanza_id.to_element());
  }
};

}  // namespace xmpp::xep::mds
