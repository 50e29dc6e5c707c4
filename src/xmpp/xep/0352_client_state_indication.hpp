#pragma once

// XEP-0352: Client State Indication (sections 3 and 4): the stream feature and the
// <active/> and <inactive/> nonzas with which the client tells the server whether the user is
// looking at it.

#include <cstdint>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::csi {

inline constexpr std::string_view kNs = "urn:xmpp:csi:0";

enum class State : std::uint8_t { Active, Inactive };

// The stream feature <csi xmlns='urn:xmpp:csi:0'/>.
bool is_feature(const Element& e);
// <active/> or <inactive/>.
Element state_element(State state);

}  // namespace xmpp::xep::csi
