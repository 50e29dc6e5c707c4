/*
 * Checks build_media_echo against a table of chats, nicknames and encryption modes, then once more
 * for a voice message. media_command supplies the same ids and reply each time, so that only the
 * group flag and the content vary. The expected sender, name and kind stand in the table, while
 * the URL field and encryption state are worked out from the mode.
 */
#include <gtest/gtest.h>

#include "tessarin_proto/ops/upload_echo.hpp"

namespace {
namespace upload_media_echo_test {

namespace upload = tessarin_proto::ops::upload;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::models::MessageSender;

// The group flag sets the chat id as well as is_group, so the two agree. value() makes an id that
// doesn't parse fail at once.
SendMessageCommand media_command(bool group, OutgoingMessageContent content) {
  return SendMessageCommand{
      .chat_id = tessarin_core::models::ChatId::from_str(group ? "room@muc.example" : "bob@example")
                     .value(),
      .local_id = tessarin_core::controller::LocalMessageId::from_string("m-7").value(),
      .content = std::move(content),
      .reply = {.id = "r1", .text = "quoted", .sender = "Bob"},
      .is_group = group};
}

TEST(MediaEcho, SenderAndMediaFieldsFollowTheChatAndItsMode) {
  const upload::UploadedShare share{
      .url = "https://up.example/f/p.jpg", .file_name = "p.jpg", .content_type = "image/jpeg"};
  const OutgoingMessageContent image{
      OutgoingMessageContent::Image{{.msg_type = tessarin_core::enums::MessageType::Image,
                                     .file_path = "/tmp/p.jpg",
                                     .caption = "look"}}};
  // `sender` and `sender_name` are separate because they can differ: an encrypted group names the
  // account as sender but shows the nickname.
  struct EchoCase {
    const char* what;
    bool group;
    std::string nick;
    ChatEncryptionMode mode;
    std::optional<MessageSender> sender;
    std::string sender_name;
    std::string kind;
  };
  const std::optional<MessageSender> account_sender =
      MessageSender::from_str("me@example.org").value();
  // The last two cases cover both ways to fall back to the account: a group whose nickname is
  // empty, and a one-to-one chat given a nickname it must not use. There the name is the part
  // before the "@", "me".
  const EchoCase cases[] = {
      {"plaintext group with a nick", true, "Nemo", ChatEncryptionMode::Plaintext,
       MessageSender::from_str("Nemo").value(), "Nemo", "groupchat"},
      {"omemo group with a nick", true, "Nemo", ChatEncryptionMode::Omemo2, account_sender, "Nemo",
       "groupchat"},
      {"group without a nick", true, "", ChatEncryptionMode::Plaintext, account_sender, "me",
       "groupchat"},
      {"one-to-one ignores a nick", false, "Nemo", ChatEncryptionMode::OmemoLegacy, account_sender,
       "me", "chat"},
  };
  for (const auto& c : cases) {
    const auto echo = upload::build_media_echo(media_command(c.group, image), "me@example.org",
                                               c.nick, c.mode, share, 1700000000);
    EXPECT_EQ(echo.sender_id, c.sender) << c.what;
    EXPECT_EQ(echo.sender_name, c.sender_name) << c.what;
    EXPECT_EQ(echo.kind, c.kind) << c.what;
    EXPECT_EQ(echo.id, "m-7") << c.what;
    EXPECT_EQ(echo.temp_id, "m-7") << c.what;
    EXPECT_EQ(echo.origin_id, "m-7") << c.what;
    EXPECT_EQ(echo.caption, "look") << c.what;
    // The caption stays in its own field and isn't repeated as text.
    EXPECT_TRUE(echo.text.empty()) << c.what;
    EXPECT_EQ(echo.read_receipt, tessarin_core::enums::ReadReceipt::Sent) << c.what;
    EXPECT_EQ(echo.mimetype, "image/jpeg") << c.what;
    EXPECT_EQ(echo.file_name, "p.jpg") << c.what;
    EXPECT_EQ(echo.reply_to_id, "r1") << c.what;
    EXPECT_EQ(echo.reply_to_text, "quoted") << c.what;
    // The URL must be in exactly one of the two fields, so the other is checked to be empty as
    // well.
    const bool plaintext = c.mode == ChatEncryptionMode::Plaintext;
    EXPECT_EQ(echo.media_path, plaintext ? share.url : "") << c.what;
    EXPECT_EQ(echo.image_source, plaintext ? "" : share.url) << c.what;
    EXPECT_EQ(echo.encryption_state,
              plaintext ? MessageEncryptionState::Plaintext : MessageEncryptionState::Encrypted)
        << c.what;
  }
  // Audio is the content that fills `duration`. The negative length shows that the number is
  // passed on unchanged, and the unset caption comes out empty.
  const auto voice = upload::build_media_echo(
      media_command(false,
                    {OutgoingMessageContent::Audio{.file_path = "/v.ogg", .duration_seconds = -3}}),
      "me@example.org", "", ChatEncryptionMode::Plaintext, share, 0);
  EXPECT_EQ(voice.duration, "-3");
  EXPECT_TRUE(voice.caption.empty());
}

}  // namespace upload_media_echo_test
}  // namespace
