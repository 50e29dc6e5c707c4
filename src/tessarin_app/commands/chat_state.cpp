/*
 * Sends the chat state actor two kinds of message: a clear request that expects no answer, and an
 * information query whose failures are turned into a payload.
 */
#include "tessarin_app/commands/chat_state.hpp"

#include <string>
#include <utility>

#include "tessarin_app/chat/state.hpp"

namespace tessarin_app::commands::chat_state {

void clear_chat_state(const ChatStateAddress& chat_state) {
  if (chat_state) chat_state->do_send(tessarin_app::chat::state::messages::ClearChatState{});
}

rt::Task<tessarin_core::models::ChatInfoPayload> cached_chat_info(
    ChatStateAddress chat_state, tessarin_core::models::ChatId chat_id) {
  using tessarin_core::models::ChatInfoPayload;
  if (!chat_state) {
    co_return ChatInfoPayload::missing(std::move(chat_id), std::string(kChatStateUnavailable));
  }
  // The id is copied into the request because the failure reply below still needs it.
  auto asking =
      chat_state->send(tessarin_app::chat::state::messages::GetChatInfo{.chat_id = chat_id});
  auto info = co_await std::move(asking);
  if (!info) co_return ChatInfoPayload::missing(std::move(chat_id), info.error().to_string());
  co_return std::move(*info);
}

}  // namespace tessarin_app::commands::chat_state
