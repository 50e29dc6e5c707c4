/*
 * Fills reply records from a few inputs and leaves the other members at their defaults, so the
 * failure replies get success = false without setting it. Both chat-information outcomes start
 * from from_chat, which keeps chat_id equal to chat.id.
 */
#include "tessarin_core/models/chat.hpp"

namespace tessarin_core::models {

ChatInfoPayload ChatInfoPayload::from_chat(XmppChat chat) {
  // The id is copied first because the next statement moves chat away before it sets chat_id.
  ChatId id = chat.id;
  return ChatInfoPayload{.chat = std::move(chat), .chat_id = std::move(id)};
}

ChatInfoPayload ChatInfoPayload::found(XmppChat chat, std::int32_t effective_notification_setting,
                                       ContactNames names) {
  auto payload = from_chat(std::move(chat));
  payload.success = true;
  payload.effective_notification_setting = effective_notification_setting;
  payload.assigned_nick = std::move(names.assigned_nick);
  payload.published_nick = std::move(names.published_nick);
  return payload;
}

ChatInfoPayload ChatInfoPayload::missing(ChatId chat_id, std::string message) {
  auto payload = from_chat(XmppChat{.id = std::move(chat_id)});
  payload.message = std::move(message);
  return payload;
}

EncryptionInfo EncryptionInfo::mode_error(ChatId chat_id, enums::ChatEncryptionMode mode,
                                          std::string error) {
  // The error text goes into message, while error_message stays empty and success stays false.
  return EncryptionInfo{
      .chat_id = std::move(chat_id),
      .mode = std::string(enums::as_protocol(mode)),
      .state = "error",
      .message = std::move(error),
  };
}

ChannelBrowsePayload ChannelBrowsePayload::failed(std::string service, std::string message) {
  return ChannelBrowsePayload{.service = std::move(service), .message = std::move(message)};
}

}  // namespace tessarin_core::models
