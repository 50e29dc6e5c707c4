#pragma once

// The chat information query's reads, gathered before the reply is built. Module
// tessarin_app::chat::state::handlers (the actor's event handling is in handlers.cpp too).

#include <cstdint>
#include <optional>
#include <string>

#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_data/db/message_translation.hpp"
#include "tessarin_proto/ops/muc.hpp"

namespace tessarin_app::chat::state::handlers {

struct ChatInfoLookup {
  // Absent when there is no such chat or it cannot be read.
  std::optional<tessarin_core::models::XmppChat> chat;
  tessarin_data::db::translation::ContactLanguage contact_language;
  // Empty for rooms, contacts without roster row and absent chats.
  tessarin_core::models::ContactNames names;
  tessarin_core::models::ChatId request;
  // Rooms only; unknown for every other chat.
  tessarin_proto::ops::muc::RoomPrivacy room_privacy =
      tessarin_proto::ops::muc::RoomPrivacy::Unknown;
  tessarin_core::models::TranslationBlockedReason blocked_reason =
      tessarin_core::models::TranslationBlockedReason::None;
};

// Every read of the query for the account's chat; nothing fails, nothing is logged.
rt::Task<ChatInfoLookup> lookup_chat_info(std::string account,
                                          tessarin_core::models::ChatId request);

// The reply: the absent-chat reply without a chat, else the chat with the notification setting
// in force (its own; else Always for members-only rooms and one-to-one chats, OnMention for
// other rooms), the names and the translation languages.
tessarin_core::models::ChatInfoPayload chat_info_reply(ChatInfoLookup lookup,
                                                       std::string own_language);

// The contact's assigned nick (roster local nick, else roster name) and published nick; both
// empty without a roster row.
rt::Task<base::Result<tessarin_core::models::ContactNames>> load_contact_names(
    tessarin_data::db::Pool pool, std::string account, std::string jid);

}  // namespace tessarin_app::chat::state::handlers
