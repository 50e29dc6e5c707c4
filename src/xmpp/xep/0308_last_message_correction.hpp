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
// Whether the element is a <replace/> that names the corrected message (has an id).
bool is_replace(const Element& element);

}  // namespace xmpp::xep::correction
