/*
 * Pins the binary form of a chat to literal bytes, then checks lists, damaged input and the reply
 * constructors. sample() and kSampleBytes describe the same record and have to change together,
 * and the offsets used for the damaged cases are positions in those bytes. A new chat field
 * therefore touches the fixture, the size test and perhaps the offsets.
 */
#include "tessarin_core/models/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tessarin_core::models;
using namespace tessarin_core::enums;
using testing::HasSubstr;

// Dereferences the parse result without a check, so the text has to be a valid JID.
ChatId chat_id(std::string_view text) {
  return *ChatId::from_str(text);
}

// Mixes present, absent and default fields. The timestamp of -1 shows a negative number as eight
// 0xFF bytes, and the empty draft shows that a present empty text differs from an absent one.
XmppChat sample() {
  return XmppChat{
      .id = chat_id("a@b"),
      .name = "N",
      .notification_setting = NotificationSetting::OnMention,
      .discovered = true,
      .unread_count = 2,
      .send_status = SendStatus::Processing,
      .last_message_timestamp = -1,
      .last_message_mentioned_jids = {"x"},
      .draft = "",
      .contact_presence_status = PresenceStatus::Xa,
      .receives_presence = true,
  };
}

// The bytes of sample(), field by field.
// clang-format off
const std::vector<std::uint8_t> kSampleBytes = {
    3, 0, 0, 0, 0, 0, 0, 0, 'a', '@', 'b',  // id
    1, 1, 0, 0, 0, 0, 0, 0, 0, 'N',         // name
    0,                                      // photo
    0,                                      // is_group
    1, 1, 0, 0, 0,                          // notification_setting: OnMention
    0,                                      // pinned
    1,                                      // discovered
    2, 0, 0, 0, 0, 0, 0, 0,                 // unread_count
    0,                                      // has_mention
    0,                                      // date
    0,                                      // read_receipt
    1, 4, 0, 0, 0,                          // send_status: Processing
    0, 0, 0,                                // last_message, _id, _sender_name
    0,                                      // last_message_is_outgoing
    0,                                      // last_message_type
    0,                                      // last_message_retracted
    0, 0, 0, 0, 0, 0, 0, 0,                 // last_message_retracted_by: ""
    0, 0, 0, 0, 0, 0, 0, 0,                 // last_message_reply_to_id: ""
    0,                                      // supports_attention
    1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // last_message_timestamp: -1
    1, 0, 0, 0, 0, 0, 0, 0,                 // last_message_mentioned_jids: one
    1, 0, 0, 0, 0, 0, 0, 0, 'x',            //   "x"
    1, 0, 0, 0, 0, 0, 0, 0, 0,              // draft: present and empty
    0,                                      // initial_history_syncing
    0, 0, 0,                                // full_name, push_name, business_name
    0,                                      // name_updated_at
    0, 0, 0, 0,                             // room_title, _subject, _description, _nick
    0, 0, 0, 0, 0, 0, 0,                    // room_autojoin ... closed
    0,                                      // presence_summary
    5, 0, 0, 0,                             // contact_presence_status: Xa
    1,                                      // receives_presence
};
// clang-format on

TEST(ChatBinary, WritesTheFixtureBytesAndReadsThemBack) {
  // Comparing with literal bytes catches a change made to writer and reader alike, which a round
  // trip alone would let through.
  EXPECT_EQ(encode_chat(sample()), kSampleBytes);
  auto read = decode_chat(kSampleBytes);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, sample());
}

TEST(ChatBinary, EmptyRecordTakes73BytesAfterTheId) {
  // The 73 bytes come from 42 fields. 37 of them are booleans or absent options at one byte each;
  // unread_count, two empty strings and an empty list take eight each, 32 in all;
  // contact_presence_status takes four. 37 + 32 + 4 = 73. The 8 and 3 before it are the id's
  // length and its text.
  auto bytes = encode_chat(XmppChat{.id = chat_id("a@b")});
  EXPECT_EQ(bytes.size(), 8u + 3u + 73u);
  auto read = decode_chat(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, XmppChat{.id = chat_id("a@b")});
  // An absent draft is one byte 0; a present empty one is 1 and eight zero bytes.
  EXPECT_NE(read->draft, sample().draft);
}

TEST(ChatBinary, ListsRoundTrip) {
  auto second = sample();
  // An occupant id with a space and a two-byte UTF-8 character checks that the length counts bytes
  // and that the resource survives the JID parse on reading.
  second.id = chat_id("room@conf.example/Nick \xC3\xA9");
  second.draft.reset();
  second.room_subject = "subject";
  second.last_message_type = MessageType::LiveLocation;
  std::vector<XmppChat> chats = {sample(), second};
  auto bytes = encode_chat_list(chats);
  // The count is written low byte first, so a list of two starts with 2.
  EXPECT_EQ(bytes.front(), 2);
  auto read = decode_chat_list(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, chats);
  // An empty list is valid: a count of zero and no records.
  EXPECT_EQ(decode_chat_list(encode_chat_list({}))->size(), 0u);
}

TEST(ChatBinary, RejectsBadBytes) {
  auto with = [](std::size_t at, std::uint8_t value) {
    auto bytes = kSampleBytes;
    bytes[at] = value;
    return bytes;
  };
  // Offsets into kSampleBytes: the id takes bytes 0 to 10, the name 11 to 20 and the photo tag 21,
  // which puts is_group at 22 and the notification tag at 23. The presence index is counted from
  // the end, as its four bytes and the final boolean are the last five.
  const std::size_t is_group = 22, notification_tag = 23, presence = kSampleBytes.size() - 5;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // One case for each way of failing. Offset 24 is the low byte of the notification index. Offset
  // 8 is the first character of the id, and '@' at offset 10 turns the id into "a@@". Cutting
  // three bytes leaves half of the presence index, and keeping five stops inside the id's length.
  // A first byte of 200 claims an id longer than the whole 126-byte sample.
  const Case cases[] = {
      {with(is_group, 2), "invalid boolean byte 2"},
      {with(notification_tag, 2), "invalid option tag 2"},
      {with(notification_tag + 1, 3), "invalid variant index 3"},
      {with(presence, 6), "invalid variant index 6"},
      {with(8, 0xFF), "invalid UTF-8"},
      {with(10, '@'), "JID"},
      {{kSampleBytes.begin(), kSampleBytes.end() - 3}, "unexpected end"},
      {{kSampleBytes.begin(), kSampleBytes.begin() + 5}, "unexpected end"},
      {with(0, 200), "unexpected end"},
  };
  for (const auto& c : cases) {
    auto read = decode_chat(c.bytes);
    // A case that decodes ends the test here, because there would be no error to read below.
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_THAT(read.error().to_string(), HasSubstr(c.error));
  }
  // A count of two records with the data of one fails as a whole.
  auto list = encode_chat_list({sample()});
  list[0] = 2;
  EXPECT_FALSE(decode_chat_list(list).has_value());
  // Index 5 at the same offset is accepted, so the rejected 6 above is the first value past the
  // end of the enumeration.
  EXPECT_EQ(decode_chat(with(presence, 5))->contact_presence_status, PresenceStatus::Xa);
}

TEST(ChatPayloads, Constructors) {
  auto missing = ChatInfoPayload::missing(chat_id("room@conf.example/Nick"), "not found");
  // The id has a resource, so the placeholder chat keeps an occupant id and not the room's bare
  // one.
  EXPECT_NE(missing.chat_id.occupant(), nullptr);
  EXPECT_EQ(missing.chat.id, missing.chat_id);
  EXPECT_FALSE(missing.chat.discovered);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "not found");
  // Comparing the whole record shows that nothing but the id was filled in.
  EXPECT_EQ(missing.chat, XmppChat{.id = missing.chat_id});
  EXPECT_EQ(missing.translation_blocked_reason, TranslationBlockedReason::None);

  auto found = ChatInfoPayload::found(sample(), 1, {"assigned", "published"});
  EXPECT_TRUE(found.success);
  // chat_id is copied before the chat is moved into the payload; a wrong order would show up here
  // as a different id.
  EXPECT_EQ(found.chat_id, sample().id);
  EXPECT_EQ(found.effective_notification_setting, 1);
  EXPECT_EQ(found.assigned_nick, "assigned");
  EXPECT_EQ(found.published_nick, "published");
  EXPECT_EQ(found.pinned_lang, "");

  auto error = EncryptionInfo::mode_error(chat_id("a@b"), ChatEncryptionMode::OmemoLegacy, "boom");
  EXPECT_EQ(error.mode, "omemo_legacy");
  EXPECT_EQ(error.state, "error");
  EXPECT_EQ(error.message, "boom");
  // The text travels in message alone, so a reader of error_message sees nothing for a failed mode
  // change.
  EXPECT_EQ(error.error_message, "");
  EXPECT_FALSE(error.success);
  EXPECT_EQ(error.effective_trust_mode, 0);
  EXPECT_FALSE(error.trust_override.has_value());

  auto failed = ChannelBrowsePayload::failed("pubsub.example", "timeout");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(failed, (ChannelBrowsePayload{.service = "pubsub.example", .message = "timeout"}));

  EXPECT_EQ(as_protocol(TranslationBlockedReason::NoOmemo2Devices), "no_omemo2_devices");
  EXPECT_EQ(as_protocol(TranslationBlockedReason::None), "");
}

}  // namespace
