/*
 * Turns an outgoing command into the message record its chat displays, with no I/O and no state
 * kept between calls. build_one_to_one_echo copies what the command itself holds, while
 * build_media_echo also needs the finished upload for the URL, file name and content type. Both
 * read the message type and caption through visitors over the content variant, and both take the
 * time from the caller, so the same arguments describe the same moment.
 */
#include "tessarin_proto/ops/upload_echo.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "tessarin_core/format.hpp"
#include "tessarin_core/models/ids.hpp"

namespace tessarin_proto::ops::upload {

namespace {

using tessarin_core::controller::OutgoingMessageContent;

// The `requires` test is made at compile time for each alternative: one with a `caption` member is
// picked up without a change here, and one without gives an empty string.
std::string content_caption(const OutgoingMessageContent& content) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.caption; }) {
          return v.caption;
        } else {
          return {};
        }
      },
      content.value);
}

// Has no fallback, so an alternative without `msg_type` doesn't compile.
tessarin_core::enums::MessageType content_type(const OutgoingMessageContent& content) {
  return std::visit([](const auto& v) { return v.msg_type; }, content.value);
}

}  // namespace

// Without an "@" find returns npos, and substr then keeps the whole text. The result points into
// the argument and must not outlive it.
std::string_view jid_local_part(std::string_view jid) {
  return jid.substr(0, jid.find('@'));
}

// Leaves temp_id and kind as they are by default; build_media_echo sets both.
tessarin_core::models::XmppMessage build_one_to_one_echo(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account,
    tessarin_core::enums::ChatEncryptionMode mode, std::int64_t now) {
  using tessarin_core::enums::ChatEncryptionMode;
  using tessarin_core::enums::MessageEncryptionState;
  tessarin_core::models::XmppMessage echo{.id = command.local_id.str(), .chat_id = command.chat_id};
  echo.origin_id = command.local_id.str();
  // An account that doesn't parse leaves sender_id at its default; the echo is still built, with
  // sender_name to show.
  if (auto sender = tessarin_core::models::MessageSender::from_str(account)) {
    echo.sender_id = std::move(*sender);
  }
  echo.sender_name = std::string(jid_local_part(account));
  echo.msg_type = content_type(command.content);
  echo.text = std::string(command.content.text());
  echo.caption = content_caption(command.content);
  echo.timestamp_unix = now;
  echo.timestamp = tessarin_core::format::local_hm(now);
  echo.is_outgoing = true;
  echo.read_receipt = tessarin_core::enums::ReadReceipt::None;
  echo.send_status = tessarin_core::enums::SendStatus::None;
  echo.encryption_mode = mode;
  // Every mode but Plaintext counts as encrypted.
  echo.encryption_state = mode == ChatEncryptionMode::Plaintext ? MessageEncryptionState::Plaintext
                                                                : MessageEncryptionState::Encrypted;
  if (mode != ChatEncryptionMode::OmemoLegacy) echo.link_metadata = command.link_metadata;
  echo.location = command.content.location();
  echo.live_location = command.content.live_location();
  if (const auto* share =
          std::get_if<OutgoingMessageContent::RosterShare>(&command.content.value)) {
    echo.roster_jid = share->jid;
    echo.roster_name = share->name;
  }
  echo.reply_to_id = command.reply.id;
  echo.reply_to_sender = command.reply.sender;
  echo.reply_to_text = command.reply.text;
  // The check is needed because front() on an empty list is undefined.
  if (!command.translations.empty()) echo.lang = command.translations.front().source_lang;
  echo.translations = command.translations;
  return echo;
}

// Unlike the one-to-one echo it copies no text, location, link metadata or translations.
tessarin_core::models::XmppMessage build_media_echo(
    const tessarin_core::controller::SendMessageCommand& command, std::string_view account,
    std::string_view room_nick, tessarin_core::enums::ChatEncryptionMode mode,
    const UploadedShare& upload, std::int64_t now) {
  using tessarin_core::enums::ChatEncryptionMode;
  using tessarin_core::enums::MessageEncryptionState;
  // Decides three things below: which name may stand as the sender, the encryption state, and
  // which of media_path and image_source gets the URL. The other of the two keeps its default.
  const bool plaintext = mode == ChatEncryptionMode::Plaintext;
  // Includes is_group, so a nickname passed along with a one-to-one message is ignored.
  const bool nick_known = command.is_group && !room_nick.empty();
  tessarin_core::models::XmppMessage echo{.id = command.local_id.str(), .chat_id = command.chat_id};
  echo.temp_id = command.local_id.str();
  echo.origin_id = command.local_id.str();
  echo.sender_id = tessarin_core::models::parse_jid<tessarin_core::models::MessageSender>(
      nick_known && plaintext ? room_nick : account);
  echo.sender_name = std::string(nick_known ? room_nick : jid_local_part(account));
  echo.msg_type = content_type(command.content);
  echo.caption = content_caption(command.content);
  echo.kind = command.is_group ? "groupchat" : "chat";
  echo.timestamp_unix = now;
  echo.timestamp = tessarin_core::format::local_hm(now);
  echo.is_outgoing = true;
  echo.read_receipt = tessarin_core::enums::ReadReceipt::Sent;
  echo.send_status = tessarin_core::enums::SendStatus::None;
  echo.encryption_mode = mode;
  echo.encryption_state =
      plaintext ? MessageEncryptionState::Plaintext : MessageEncryptionState::Encrypted;
  (plaintext ? echo.media_path : echo.image_source) = upload.url;
  echo.mimetype = upload.content_type;
  echo.file_name = upload.file_name;
  // Only audio carries a duration. It is written as plain decimal text with no range check, so -3
  // becomes "-3".
  if (const auto* audio = std::get_if<OutgoingMessageContent::Audio>(&command.content.value)) {
    echo.duration = std::to_string(audio->duration_seconds);
  }
  echo.reply_to_id = command.reply.id;
  echo.reply_to_sender = command.reply.sender;
  echo.reply_to_text = command.reply.text;
  return echo;
}

}  // namespace tessarin_proto::ops::upload
