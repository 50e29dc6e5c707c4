#pragma once

// The local row of an outgoing message: what the send command stores and shows before anything
// goes on the wire. Part of tessarin_app::commands::helpers.

#include <string_view>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message.hpp"

namespace tessarin_app::commands::helpers {

// The row of `command` sent from `account`, now: outgoing, Queued, receipt None, the local id as
// its id, temporary id and origin id, the content's text, caption, media file and position, the
// reply target, and for a group text the mentions of its composer. The encryption fields are
// left at plaintext and Unknown for the caller to set.
tessarin_core::models::XmppMessage build_local_outgoing_message(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account);

// In a group row with a known nickname: the nickname becomes the sender name, and in a plaintext
// room the sender too (an encrypted room keeps the account as sender).
void apply_muc_outgoing_sender_identity(tessarin_core::models::XmppMessage& message,
                                        std::string_view nick,
                                        tessarin_core::enums::ChatEncryptionMode mode);

}  // namespace tessarin_app::commands::helpers
