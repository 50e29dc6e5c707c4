#pragma once

// XEP-0333: Displayed Markers (sections 3 and 4, namespace urn:xmpp:chat-markers:0): the
// <markable/> hint and the received, displayed and acknowledged markers naming a message id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::chat_markers {

inline constexpr std::string_view kNs = "urn:xmpp:chat-markers:0";

enum class Kind : std::uint8_t { Received, Displayed, Acknowledged };

// "received", "displayed", "acknowledged".
std::string_view kind_name(Kind kind);

struct Marker {
  Kind kind = Kind::Received;
  // The marked message's id, never empty.
  std::string id;

  // The first marker child of a message that has a non-empty id; markers without one are
  // passed over.
  static std::optional<Marker> first_of(const Element& message);
  // <received|displayed|acknowledged id/>.
  Element to_element() const {
    return Element(std::string(kind_name(kind)), std::string(kNs)).set_attr("id", id);
  }

  bool operator==(const Marker&) const = default;
};

// Whether some child of the message is <markable/>.
bool is_markable(const Element& message);

}  // namespace xmpp::xep::chat_markers
