/*
 * Maps each chat state to its empty element and back through one shared word table.
 */
#include "xmpp/xep/0085_chat_state_notifications.hpp"

namespace xmpp::xep::chat_states {

namespace {
// The table holds words only, so their order has to match the ChatState enumerators.
constexpr WordTable<ChatState, 5> kStates{{"active", "composing", "gone", "inactive", "paused"}};
}  // namespace

std::string_view state_name(ChatState state) {
  return kStates.word(state);
}

Element to_element(ChatState state) {
  return Element(std::string(state_name(state)), std::string(kNs));
}

std::optional<ChatState> parse(const Element& element) {
  if (element.ns() != kNs) return std::nullopt;
  return kStates.find(element.name());
}

}  // namespace xmpp::xep::chat_states
