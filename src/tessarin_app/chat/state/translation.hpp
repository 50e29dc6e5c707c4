#pragma once

// Why outgoing translation cannot work for a chat, for the chat information query. Module
// tessarin_app::chat::state::translation.

#include <string>

#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_data/db/message_translation.hpp"

namespace tessarin_app::chat::state::translation {

// None when translation is not wanted for the contact, the contact's language is unknown or
// shares its primary subtag with the own language. Otherwise NoOmemo2Devices for a chat in
// legacy OMEMO whose contact has no active OMEMO 2 device, and NoModelForLanguage when the user
// writes in the own language and the translation service offers no target matching the
// contact's language. Reads that fail count as plaintext, no device, or no target.
rt::Task<tessarin_core::models::TranslationBlockedReason> translation_blocked_reason(
    std::string account, std::string chat_id,
    tessarin_data::db::translation::ContactLanguage contact);

}  // namespace tessarin_app::chat::state::translation
