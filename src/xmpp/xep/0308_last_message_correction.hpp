#pragma once

// XEP-0308: Last Message Correction (section 3): <replace id='...'/> naming the corrected
// message.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::correction {

inline constexpr std::string_view kNs = "urn:xmpp:message-correct:0";

// The id of the first <replace/> child that has one.
std::optional<std::string> replaced_id(const Element& message);

}  // namespace xmpp::xep::correction
