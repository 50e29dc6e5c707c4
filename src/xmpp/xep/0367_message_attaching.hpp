#pragma once

// XEP-0367: Message Attaching (section 3): <attach-to id='...'/> attaches a message to an
// earlier one.

#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::attaching {

inline constexpr std::string_view kNs = "urn:xmpp:message-attaching:1";
inline constexpr std::string_view kElement = "attach-to";

struct AttachTo {
  // The id of the message this one is attached to.
  std::string id;

  Element to_element() const {
    return Element(std::string(kElement), std::string(kNs)).set_attr("id", id);
  }

  bool operator==(const AttachTo&) const = default;
};

}  // namespace xmpp::xep::attaching
