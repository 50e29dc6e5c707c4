#pragma once

// XEP-0085: Chat State Notifications (section 5): the five states a message can carry as its
// single chat-state child.

#include <cstdint>
#include <optional>
#include <string_view>

#include "xmpp/element.hpp"

namespace xmpp::xep::chat_states {

inline constexpr std::string_view kNs = "http://jabber.org/protocol/chatstates";

enum class ChatState : std::uint8_t { Active, Composing, Gone, Inactive, Paused };

// "active", "composing", "gone", "inactive", "paused".
std::string_view state_name(ChatState state);
// The state an element stands for; nothing for any other element.
std::optional<ChatState> parse(const Element& element);
// The empty element of the state.
Element to_element(ChatState state);

}  // namespace xmpp::xep::chat_states
