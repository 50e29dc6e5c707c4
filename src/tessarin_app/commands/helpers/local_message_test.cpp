/*
 * Checks the local row of an outgoing message for texts, files, shared contacts, positions and
 * group mentions, then the nickname step, and finally two helpers for message lists. The fixtures
 * build commands with a fixed local id, so the expected ids are constants. The row tests go from
 * content to command to row and compare fields, while the list tests use rows that differ only in
 * their ids.
 */
#include "tessarin_app/commands/helpers/local_message.hpp"

#include <gtest/gtest.h>

#include "tessarin_app/commands/helpers/message_list.hpp"

namespace {
namespace local_message_test {

using tessarin_app::commands::helpers::apply_muc_outgoing_sender_identity;
using tessarin_app::commands::helpers::build_local_outgoing_message;
using tessarin_app::commands::helpers::exclude_muc_display_names;
using tessarin_app::commands::helpers::push_unique;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::MentionSpec;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::MessageType;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;

// The parsed ids are dereferenced without a check, so the literals must stay valid. The group flag
// also picks the chat id, which keeps the two consistent.
SendMessageCommand outgoing_command(OutgoingMessageContent content, bool is_group = false) {
  return SendMessageCommand{
      .chat_id = *ChatId::from_str(is_group ? "room@conference.x" : "bob@x"),
      .local_id = *LocalMessageId::from_string("local-1-0"),
      .content = std::move(content),
      .is_group = is_group,
  };
}

OutgoingMessageContent image_content(std::string path, std::string caption) {
  OutgoingMessageContent::Image image;
  // The type has to be right here because the builder copies this field and does not derive the
  // type from the variant.
  image.msg_type = MessageType::Image;
  image.file_path = std::move(path);
  image.caption = std::move(caption);
  return {image};
}

TEST(LocalOutgoingMessage, ATextRowIsAQueuedOutgoingRowUnderItsLocalId) {
  SendMessageCommand command = outgoing_command({OutgoingMessageContent::Text{.text = "hi"}});
  // The quoted text differs from the message's own, so a mix-up of the two fields would show.
  command.reply = {.id = "m7", .text = "quoted"};
  const XmppMessage row = build_local_outgoing_message(command, "alice@x");
  EXPECT_EQ(row.id, "local-1-0");
  EXPECT_EQ(row.temp_id, "local-1-0");
  EXPECT_EQ(row.origin_id, "local-1-0");
  EXPECT_EQ(row.kind, "chat");
  EXPECT_EQ(row.sender_str(), "alice@x");
  EXPECT_EQ(row.sender_name, "alice");
  EXPECT_EQ(row.text, "hi");
  EXPECT_EQ(row.msg_type, MessageType::Text);
  EXPECT_EQ(row.send_status, tessarin_core::enums::SendStatus::Queued);
  EXPECT_EQ(row.read_receipt, tessarin_core::enums::ReadReceipt::None);
  // A text has no file fields, so the duration is the default "0" and the media path stays empty.
  EXPECT_EQ(row.duration, "0");
  EXPECT_TRUE(row.media_path.empty());
  EXPECT_TRUE(row.is_outgoing);
  EXPECT_EQ(row.reply_to_id, "m7");
  EXPECT_EQ(row.reply_to_text, "quoted");
  // The builder reads the real clock, so only a lower bound can be checked.
  EXPECT_GT(row.timestamp_unix, 0);
  // An account without "@" is the whole sender name.
  EXPECT_EQ(build_local_outgoing_message(command, "localhost").sender_name, "localhost");
}

TEST(LocalOutgoingMessage, FilesBecomeFileUrlsNamedByTheirLastSegment) {
  // The cases are a plain path, a path that is already a URL, a caption with no file, and an audio
  // file named without a directory. The third shows that the caption survives while path and file
  // name stay empty. Only the last has a duration, where 12 seconds become "12".
  const struct {
    OutgoingMessageContent content;
    std::string media_path, file_name, duration, caption;
  } cases[] = {
      {image_content("/home/u/p.jpg", "look"), "file:///home/u/p.jpg", "p.jpg", "0", "look"},
      {image_content("file:///home/u/p.jpg", ""), "file:///home/u/p.jpg", "p.jpg", "0", ""},
      {image_content("", "only"), "", "", "0", "only"},
      {{OutgoingMessageContent::Audio{.file_path = "voice.ogg", .duration_seconds = 12}},
       "file://voice.ogg",
       "voice.ogg",
       "12",
       ""},
  };
  for (const auto& c : cases) {
    const XmppMessage row = build_local_outgoing_message(outgoing_command(c.content), "alice@x");
    EXPECT_EQ(row.media_path, c.media_path);
    EXPECT_EQ(row.file_name, c.file_name);
    EXPECT_EQ(row.duration, c.duration);
    EXPECT_EQ(row.caption, c.caption);
    // None of these contents has a text, and a file's caption must not end up in that field.
    EXPECT_TRUE(row.text.empty());
  }
}

TEST(LocalOutgoingMessage, SharedContactsAndPositionsCarryTheirTexts) {
  // Text and caption differ here, so the checks can tell which of them reached which field of the
  // row.
  const OutgoingMessageContent::RosterShare share{.jid = *xmpp::BareJid::parse("carol@x"),
                                                  .name = "Carol",
                                                  .caption = "meet Carol",
                                                  .text = "xmpp:carol@x"};
  XmppMessage row = build_local_outgoing_message(outgoing_command({share}), "alice@x");
  EXPECT_EQ(row.msg_type, MessageType::RosterShare);
  EXPECT_EQ(row.text, "xmpp:carol@x");
  EXPECT_EQ(row.caption, "meet Carol");
  // The contact's JID is not copied into the row's own field; it shows only within the fallback
  // text.
  EXPECT_FALSE(row.roster_jid);

  OutgoingMessageContent::Location place;
  place.latitude = 1.5;
  place.longitude = 2.5;
  place.caption = "here";
  place.text = "geo:1.5,2.5";
  row = build_local_outgoing_message(outgoing_command({place}), "alice@x");
  // The content's text "geo:1.5,2.5" must not reach the row: a position takes its caption for both
  // fields.
  EXPECT_EQ(row.text, "here");
  EXPECT_EQ(row.caption, "here");
  ASSERT_TRUE(row.location);
  // Plain equality is enough because 1.5 has an exact binary form and is only copied.
  EXPECT_EQ(row.location->latitude, 1.5);
}

TEST(LocalOutgoingMessage, OnlyGroupTextsCarryTheComposersMentions) {
  const std::vector<MentionSpec> mentions{*MentionSpec::parse_token("jid:carol@x Carol")};
  SendMessageCommand direct = outgoing_command({OutgoingMessageContent::Text{.text = "hi Carol"}});
  // Both commands get the same mentions and the same text, so the group flag alone accounts for
  // the different results.
  direct.mentions = mentions;
  EXPECT_TRUE(build_local_outgoing_message(direct, "alice@x").reference_jids.empty());
  SendMessageCommand group =
      outgoing_command({OutgoingMessageContent::Text{.text = "hi Carol"}}, true);
  group.mentions = mentions;
  const XmppMessage row = build_local_outgoing_message(group, "alice@x");
  EXPECT_EQ(row.kind, "groupchat");
  ASSERT_EQ(row.reference_jids.size(), 1u);
  EXPECT_EQ(row.reference_jids[0].str(), "carol@x");
  EXPECT_EQ(row.explicit_mentions.size(), 1u);
}

TEST(LocalOutgoingMessage, TheRoomNicknameNamesGroupRowsAndIsTheSenderOnlyInPlaintextRooms) {
  const XmppMessage group = build_local_outgoing_message(
      outgoing_command({OutgoingMessageContent::Text{.text = "x"}}, true), "alice@x");
  const XmppMessage direct = build_local_outgoing_message(
      outgoing_command({OutgoingMessageContent::Text{.text = "x"}}), "alice@x");
  const struct {
    // The table refers to the two rows above instead of copying them, so they must outlive it.
    const XmppMessage& row;
    std::string nick;
    ChatEncryptionMode mode;
    // In a plaintext room "Al" becomes both sender and name; under Omemo2 only the name changes.
    // An empty nickname or a direct chat leaves what the builder took from the account, "alice@x"
    // and "alice".
    std::string sender, name;
  } cases[] = {
      {group, "Al", ChatEncryptionMode::Plaintext, "Al", "Al"},
      {group, "Al", ChatEncryptionMode::Omemo2, "alice@x", "Al"},
      {group, "", ChatEncryptionMode::Plaintext, "alice@x", "alice"},
      {direct, "Al", ChatEncryptionMode::Plaintext, "alice@x", "alice"},
  };
  for (const auto& c : cases) {
    // The function changes the row in place, so each case works on a copy and the shared row stays
    // as built for the next one.
    XmppMessage row = c.row;
    apply_muc_outgoing_sender_identity(row, c.nick, c.mode);
    EXPECT_EQ(row.sender_str(), c.sender) << c.nick;
    EXPECT_EQ(row.sender_name, c.name) << c.nick;
  }
}

// The chat id is the same for all rows, so the list helpers can tell them apart only by the three
// ids given.
XmppMessage listed_row(std::string id, std::string origin_id, std::string stanza_id) {
  return XmppMessage{.id = std::move(id),
                     .chat_id = *ChatId::from_str("bob@x"),
                     .origin_id = std::move(origin_id),
                     .stanza_id = std::move(stanza_id)};
}

TEST(MessageList, RepeatsAreDroppedByAnySharedIdAndRowsWithoutIdsAreKept) {
  std::vector<XmppMessage> list;
  std::unordered_set<std::string> seen;
  EXPECT_TRUE(push_unique(list, seen, listed_row("a", "", "s1")));
  // The id "b" is new, but the origin id "s1" equals the first row's stanza id: ids are matched
  // across fields, not field by field.
  EXPECT_FALSE(push_unique(list, seen, listed_row("b", "s1", "")));
  // Rows without ids have nothing to be matched by, so the second of them is kept too; an empty id
  // must not count as a shared one.
  EXPECT_TRUE(push_unique(list, seen, listed_row("", "", "")));
  EXPECT_TRUE(push_unique(list, seen, listed_row("", "", "")));
  EXPECT_TRUE(push_unique(list, seen, listed_row("c", "", "")));
  // The four are "a", the two rows without ids and "c".
  EXPECT_EQ(list.size(), 4u);
  // A refused row leaves its other ids unrecorded, so "b" is not in the set, while the id of the
  // accepted "c" is.
  EXPECT_TRUE(seen.contains("c") && !seen.contains("b"));
}

TEST(MessageList, DisplayNamesAreLeftOutTrimmedAndWithoutRegardToCase) {
  const std::vector<std::string> names{"Bob", " alice ", "Carol"};
  // "ALICE" matches " alice " once spaces and case are set aside, and the remaining names keep
  // their order.
  EXPECT_EQ(exclude_muc_display_names(names, "ALICE", std::nullopt),
            (std::vector<std::string>{"Bob", "Carol"}));
  // A name of blanks only excludes nothing.
  EXPECT_EQ(exclude_muc_display_names(names, "  ", std::nullopt), names);
  // The third argument excludes in the same way as the second. Trimming serves the comparison
  // only, so " alice " comes back with its spaces.
  EXPECT_EQ(exclude_muc_display_names(names, std::nullopt, " carol"),
            (std::vector<std::string>{"Bob", " alice "}));
}

}  // namespace local_message_test
}  // namespace
