#pragma once

// The local echo of an outgoing message: the record that shows it in its chat before the
// server has confirmed it. Part of tessarin_proto::ops::upload.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace tessarin_proto::ops::upload {

// The echo of a one-to-one message sent by `account` at `now` (Unix seconds): outgoing, receipt
// and status None, with the content's text, caption, location, shared contact, the reply
// target, the translations (and the first one's source language) and the link metadata (none
// in a legacy-OMEMO chat, where the preview does not travel).
tessarin_core::models::XmppMessage build_one_to_one_echo(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account,
    tessarin_core::enums::ChatEncryptionMode mode, std::int64_t now);

// The echo of a media message after its upload and send: outgoing, receipt Sent, status None, the
// upload's URL as the media path in a plaintext chat and as the image source in an encrypted
// one. In a group chat with a known `room_nick` the sender name is the nickname, and so is the
// sender in a plaintext group (an encrypted group names the account).
tessarin_core::models::XmppMessage build_media_echo(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account,
    std::string_view room_nick, tessarin_core::enums::ChatEncryptionMode mode,
    const UploadedShare& upload, std::int64_t now);

// The text before the first "@" of a JID, or the whole text without one.
std::string_view jid_local_part(std::string_view jid);

}  // namespace tessarin_proto::ops::upload
