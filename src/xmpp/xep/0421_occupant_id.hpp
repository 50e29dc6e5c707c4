#pragma once

// XEP-0421: Anonymous unique occupant identifiers for MUCs (section 4): the stable
// <occupant-id/> that a room attaches to an occupant's stanzas.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::occupant_id {

inline constexpr std::string_view kNs = "urn:xmpp:occupant-id:0";

// The id of an <occupant-id/> element (possibly empty); nothing for another element or one
// without id.
std::optional<std::string> parse(const Element& element);
// The id of the first child of `parent` that reads as an occupant id.
std::optional<std::string> first_of(const Element& parent);

}  // namespace xmpp::xep::occupant_id
