#pragma once

// How the command actor reaches the chat state actor: the address it was given (none until
// SetChatStateActor), the chat-list clearing of the account flows and the chat information
// query that several commands share. Module tessarin_app::commands::chat_state.

#include <optional>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"

namespace tessarin_app::chat::state {
class ChatStateActor;
}  // namespace tessarin_app::chat::state

namespace tessarin_app::commands::chat_state {

using ChatStateAddress = std::optional<rt::Addr<tessarin_app::chat::state::ChatStateActor>>;

inline constexpr std::string_view kChatStateUnavailable = "chat-state actor unavailable";

// Tells the chat state actor, when known, to forget the account: another one is signed in next.
void clear_chat_state(const ChatStateAddress& chat_state);

// The chat's information from the chat state actor; the absent-chat reply with "chat-state
// actor unavailable" without its address, or with the delivery error's text.
rt::Task<tessarin_core::models::ChatInfoPayload> cached_chat_info(
    ChatStateAddress chat_state, tessarin_core::models::ChatId chat_id);

}  // namespace tessarin_app::commands::chat_state
