/*
 * Checks how messages and channel posts become notification cards, and when a room message counts
 * as a mention of the user. Small builders make chats, messages and mentions with few fields set,
 * so each test adds what its case depends on. The picture tests create real files in a temporary
 * directory because the outcome depends on what exists on disk. The mention tests feed one
 * decision function from a table and then step by step, and the last test runs a throwing job on
 * an executor.
 */
#include "tessarin_data/notify.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/channel_post_notice.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/notify/bus_task.hpp"

namespace {

namespace notify = tessarin_data::notify;
using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::enums::MessageType;
using tessarin_core::models::ChatId;
using tessarin_core::models::ExplicitMention;
using tessarin_core::models::MentionGroup;
using tessarin_core::models::MentionNotify;
using tessarin_core::models::MentionTarget;
using tessarin_core::models::MessageSender;
using tessarin_core::models::PermLevel;
using tessarin_core::models::RoomMentionPermissions;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

constexpr std::string_view kRoutes = "tessarin://notifications.tessarin.quarrystone";

// With an empty sender the sender id stays unset, which is how the summary test gets a message
// without any sender.
XmppMessage message_in(std::string chat, std::string sender = "") {
  XmppMessage m{.id = "m1", .chat_id = ChatId::from_str(chat).value()};
  if (!sender.empty()) m.sender_id = MessageSender::from_str(sender).value();
  return m;
}

// The name is optional because a missing name and an empty one behave differently: a missing one
// falls back to the chat id, an empty one is kept as the title.
XmppChat chat_named(std::optional<std::string> name, bool is_group = false) {
  return XmppChat{.id = ChatId::from_str("room@muc.example").value(),
                  .name = std::move(name),
                  .is_group = is_group};
}

ExplicitMention of_jid(std::string jid, MentionNotify notify = MentionNotify::Normal) {
  return ExplicitMention{
      .target = {MentionTarget::Individual{.jid = xmpp::Jid::parse(jid).value()}},
      .notify = notify};
}

ExplicitMention of_group(MentionGroup group) {
  return ExplicitMention{.target = {group}};
}

TEST(NotificationCards, MessageCardSummaries) {
  auto occupant = message_in("room@muc.example", "room@muc.example/Bob");
  occupant.text = "Hi";
  auto card = notify::create_message_card(occupant, chat_named("The Room", true), true);
  EXPECT_EQ(card.summary, "Bob in The Room");
  EXPECT_EQ(card.body, "Hi");
  EXPECT_EQ(card.tag, "chat:room@muc.example");
  // The route carries the chat id as an encoded path segment, with "@" as %40, whereas the tag
  // above keeps the id as it is.
  EXPECT_EQ(card.route, std::string(kRoutes) + "/chat/room%40muc.example");
  EXPECT_EQ(card.message_id, "m1");
  EXPECT_EQ(card.image, std::nullopt);  // no picture, and no placeholder installed here
  EXPECT_FALSE(card.no_quick_actions);

  // An explicit sender name wins over the nick from the JID. With no chat passed, the chat id
  // takes the place of the title.
  occupant.sender_name = "Robert";
  EXPECT_EQ(notify::create_message_card(occupant, std::nullopt, true).summary,
            "Robert in room@muc.example");
  // A sender that is a bare JID has no nick: its text stands in.
  auto bare = message_in("room@muc.example", "bob@example.org");
  EXPECT_EQ(notify::create_message_card(bare, chat_named("R"), true).summary,
            "bob@example.org in R");
  // No sender at all: the title alone.
  EXPECT_EQ(
      notify::create_message_card(message_in("room@muc.example"), chat_named("R"), true).summary,
      "R");
  // One-to-one: the title, which may be an empty name.
  EXPECT_EQ(notify::create_message_card(occupant, chat_named(""), false).summary, "");
  // The false argument drops the "sender in" part although the message has a sender, and the
  // missing name makes the chat id the title.
  EXPECT_EQ(notify::create_message_card(occupant, chat_named(std::nullopt), false).summary,
            "room@muc.example");
}

TEST(NotificationCards, AggregateAndChannelPostCards) {
  // The aggregate card takes its message id from the latest message and its body from the count,
  // not from that message's content.
  auto latest = message_in("alice@example.org");
  latest.id = "m9";
  auto card = notify::create_chat_aggregate_card(latest, chat_named("Alice"), false, 3);
  EXPECT_EQ(card.summary, "Alice");
  EXPECT_EQ(card.body, "3 new messages");
  EXPECT_EQ(card.tag, "chat:alice@example.org");
  EXPECT_EQ(card.message_id, "m9");
  EXPECT_FALSE(card.no_quick_actions);

  // The file holds just the text "png": the card code checks that the picture exists, not that it
  // is a valid image.
  TempDir dir;
  write_text(dir / "avatar.png", "png");
  // The channel id contains ":", "?", ";", "=" and "/", and the post id a space, to show that both
  // stay single path segments. "a/b" must become "a%2Fb", or the route would gain a segment. The
  // empty title makes the summary fall back to the channel id.
  const tessarin_core::channel::ChannelPostNotice notice{
      .channel_id = "xmpp:news.example?;node=a/b",
      .channel_title = "",
      .post_id = "item 1",
      .title = "Hello",
      .photo = "file://" + (dir / "avatar.png").string()};
  auto post = notify::create_channel_post_card(notice);
  EXPECT_EQ(post.summary, "xmpp:news.example?;node=a/b");
  EXPECT_EQ(post.body, "Hello");
  EXPECT_EQ(post.tag, "chat:xmpp:news.example?;node=a/b");
  EXPECT_EQ(post.route,
            std::string(kRoutes) + "/channel/xmpp%3Anews.example%3F%3Bnode%3Da%2Fb/item%201");
  EXPECT_EQ(post.message_id, "item 1");
  EXPECT_EQ(post.image, (dir / "avatar.png").string());
  // Channel posts switch the quick actions off, unlike the message and aggregate cards above.
  EXPECT_TRUE(post.no_quick_actions);

  // The copy changes two things: a title is now present and replaces the id in the summary, and
  // the photo names a file that does not exist, so the card has no image.
  auto named = notice;
  named.channel_title = "News";
  named.photo = (dir / "missing.png").string();
  EXPECT_EQ(notify::create_channel_post_card(named).summary, "News");
  EXPECT_EQ(notify::create_channel_post_card(named).image, std::nullopt);  // no placeholder
}

TEST(NotificationCards, Bodies) {
  struct Case {
    MessageType type;
    std::string file_name;
    std::string body;
  };
  // With no text or caption, the type picks the body. The file name matters for contacts alone:
  // "Carol" gives "Contact: Carol", while "x.pdf" leaves "Document" unchanged. Types without a
  // label of their own get "New message".
  const Case cases[] = {
      {MessageType::Image, "", "Photo"},
      {MessageType::Video, "", "Video"},
      {MessageType::Voice, "", "Audio"},
      {MessageType::Audio, "", "Audio"},
      {MessageType::Document, "x.pdf", "Document"},
      {MessageType::Contact, "Carol", "Contact: Carol"},
      {MessageType::Contact, "", "Contact"},
      {MessageType::Sticker, "", "Sticker"},
      {MessageType::ImageGallery, "", "New message"},
      {MessageType::Location, "", "New message"},
      {MessageType::Text, "", "New message"},
  };
  for (const auto& c : cases) {
    auto m = message_in("a@b.example");
    m.msg_type = c.type;
    m.file_name = c.file_name;
    EXPECT_EQ(notify::notification_body(m), c.body) << c.body;
  }
  // The same message gains a stronger source at each step, which fixes the precedence: text, then
  // caption, then the decryption error, then the type's label. The order of these assignments
  // matters, since setting the text first would hide the other results.
  auto m = message_in("a@b.example");
  m.msg_type = MessageType::Image;
  m.encryption_state = MessageEncryptionState::DecryptionError;
  EXPECT_EQ(notify::notification_body(m), "Could not decrypt message");
  m.caption = "x";
  EXPECT_EQ(notify::notification_body(m), "x");
  m.text = "text";
  EXPECT_EQ(notify::notification_body(m), "text");
}

TEST(NotificationCards, Pictures) {
  TempDir dir;
  const std::string chat_photo = (dir / "chat.png").string();
  const std::string sender_photo = (dir / "sender.png").string();
  write_text(chat_photo, "c");
  write_text(sender_photo, "s");
  std::optional<XmppChat> chat = chat_named("R");

  chat->photo = "file://" + chat_photo;
  EXPECT_EQ(notify::notification_image(sender_photo, chat, false), chat_photo);
  chat->photo = (dir / "gone.png").string();  // missing: the next choice
  EXPECT_EQ(notify::notification_image("file://" + sender_photo, chat, false), sender_photo);
  chat->photo = "file://";
  EXPECT_EQ(notify::notification_image(sender_photo, chat, true), sender_photo);
  EXPECT_EQ(notify::notification_image("file://", std::nullopt, false), std::nullopt);
  EXPECT_EQ(notify::notification_image(dir.path().string(), std::nullopt, false),
            std::nullopt);  // a directory is no picture
}

TEST(NotificationCards, PercentEncodingAndGroups) {
  // Encoding works on UTF-8 bytes, so the single letter é becomes two escapes. Letters and "-",
  // ".", "_" and "~" pass unchanged.
  EXPECT_EQ(notify::percent_encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(notify::percent_encode_path_segment("a/b c@d-._~"), "a%2Fb%20c%40d-._~");

  // Either source is enough: the chat's group flag, or the kind "groupchat" on the message. The
  // last check shows that a chat flagged as not a group does not overrule the message.
  auto m = message_in("room@muc.example");
  EXPECT_FALSE(notify::is_group_message(m, std::nullopt));
  EXPECT_TRUE(notify::is_group_message(m, chat_named("R", true)));
  m.kind = "groupchat";
  EXPECT_TRUE(notify::is_group_message(m, chat_named("R", false)));
}

TEST(Mentions, TextTests) {
  // JIDs are matched with exact case, unlike the nicks below.
  EXPECT_TRUE(notify::contains_jid_mention("ping me@example.org!", "me@example.org"));
  EXPECT_FALSE(notify::contains_jid_mention("ping ME@example.org", "me@example.org"));
  EXPECT_FALSE(notify::contains_jid_mention("anything", ""));

  EXPECT_TRUE(notify::contains_nick_mention("Hey ALICE, look", "  alice\t"));
  // Case folding has to reach beyond ASCII, as É and é differ in their UTF-8 bytes. The apostrophe
  // ends the nick, so the possessive form still matches.
  EXPECT_TRUE(notify::contains_nick_mention("\xC3\x89LODIE's turn", "\xC3\xA9lodie"));  // Élodie
  EXPECT_FALSE(notify::contains_nick_mention("malice", "alice"));
  EXPECT_FALSE(notify::contains_nick_mention("alice", "   "));
}

TEST(ReplyToMe, OwnJidOrOwnRoomNick) {
  struct Case {
    std::string_view target, candidate, bare, nick;
    bool me;
  };
  // A target matches through the user's bare JID with any resource, through equality with the
  // candidate, or through the room nick. The nick is compared up to the next slash, so "Me/extra"
  // counts as "Me" while "Meg" does not.
  const Case cases[] = {
      {"me@x.org/phone", "", "me@x.org", "", true},
      {"me@x.org", "", "me@x.org", "", true},
      {"room@muc.x/Me", "", "me@x.org", "Me", true},
      {"room@muc.x/Me/extra", "", "me@x.org", "Me", true},
      {"room@muc.x/Meg", "", "me@x.org", "Me", false},
      {"room@muc.x/Me", "", "me@x.org", "", false},
      {"Me", "", "", "Me", false},  // no "/": no nick
      {"", "", "me@x.org", "Me", false},
      {"other@x.org", "", "", "", false},
      {"other@x.org", "other@x.org", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessarin_data::notify::reply_to_me(c.target, c.candidate, c.bare, c.nick), c.me)
        << c.target;
  }
}

struct MentionCase {
  const char* what;
  std::vector<ExplicitMention> mentions;
  std::optional<RoomMentionPermissions> permissions;
  std::string text;
  bool notify;
};

TEST(Mentions, ShouldNotifyOnMention) {
  // Individual mentions need only Participants here, which the sender below satisfies, so in the
  // cases using this rule the count of 2 is the sole reason for dropping mentions.
  const RoomMentionPermissions two_at_most{.count = 2, .individual = PermLevel::Participants};
  const RoomMentionPermissions moderators_only{.individual = PermLevel::Participants,
                                               .channel = PermLevel::Moderators};
  // Several texts contain the nick on purpose. "hi me" would notify by itself, so the false result
  // proves that a suppressed mention ends the decision. In the case with three mentions and "ping
  // Me", the limit of 2 discards them all, the suppressed one included, and the nick in the text
  // then gives true.
  const MentionCase cases[] = {
      {"explicit mention", {of_jid("me@example.org")}, std::nullopt, "", true},
      {"one of two not suppressed",
       {of_jid("me@example.org", MentionNotify::Suppressed), of_jid("me@example.org")},
       std::nullopt,
       "",
       true},
      {"suppressed only, despite the nick",
       {of_jid("me@example.org", MentionNotify::Suppressed)},
       std::nullopt,
       "hi me",
       false},
      {"someone else", {of_jid("other@example.org")}, std::nullopt, "", false},
      {"a channel mention addresses everyone",
       {of_group(MentionGroup::Channel)},
       std::nullopt,
       "",
       true},
      {"hats address nobody", {of_group(MentionGroup::Hats)}, std::nullopt, "", false},
      {"the sender may not mention the channel",
       {of_group(MentionGroup::Channel)},
       moderators_only,
       "",
       false},
      {"too many mentions: the text decides",
       {of_jid("me@example.org", MentionNotify::Suppressed), of_jid("a@example.org"),
        of_jid("b@example.org")},
       two_at_most,
       "ping Me",
       true},
      {"too many mentions, nothing in the text",
       {of_jid("me@example.org"), of_jid("a@example.org"), of_jid("b@example.org")},
       two_at_most,
       "hello",
       false},
      {"the bare JID in the text", {}, std::nullopt, "ask me@example.org", true},
      {"the nick in the text", {}, std::nullopt, "@me: look", true},
      {"the nick inside a word", {}, std::nullopt, "mesh", false},
  };
  for (const auto& c : cases) {
    auto m = message_in("room@muc.example", "room@muc.example/Bob");
    m.explicit_mentions = c.mentions;
    m.text = c.text;
    // The sender is a participant, which is below the Moderators level that moderators_only asks
    // for a channel mention, so that mention is dropped and the empty text gives false.
    const notify::MucMentionContext ctx{.permissions = c.permissions,
                                        .own_role = "participant",
                                        .own_affiliation = "member",
                                        .sender_role = "participant"};
    EXPECT_EQ(
        notify::should_notify_on_mention(m, "Me", "me@example.org/phone", "me@example.org", ctx),
        c.notify)
        << c.what;
  }
}

TEST(Mentions, ReferencesRepliesAndOccupantIds) {
  // The context identifies the user by occupant id alone; nick and JIDs are passed per call, so
  // each check can leave out what it does not rely on.
  const notify::MucMentionContext ctx{.own_occupant_id = "occ-1"};
  auto m = message_in("room@muc.example");
  // This is the baseline: with every identity known, a message without mentions, references or
  // matching text does not notify.
  EXPECT_FALSE(
      notify::should_notify_on_mention(m, "Me", "me@example.org/phone", "me@example.org", ctx));
  m.reference_jids = {xmpp::Jid::parse("room@muc.example/Me").value()};
  EXPECT_TRUE(notify::should_notify_on_mention(m, "Me", "", "", ctx));
  // Without a nick the room/nick form cannot be built, so the reference that matched one line
  // earlier now matches nothing.
  EXPECT_FALSE(notify::should_notify_on_mention(m, std::nullopt, "", "", ctx));
  m.reference_jids = {xmpp::Jid::parse("me@example.org/phone").value()};
  EXPECT_TRUE(notify::should_notify_on_mention(m, std::nullopt, "me@example.org/phone", "", ctx));

  // The references are cleared first so that the reply flag alone produces the result.
  m.reference_jids.clear();
  m.is_reply_to_me = true;
  EXPECT_TRUE(notify::should_notify_on_mention(m, std::nullopt, "", "", ctx));

  // Resetting the flag leaves the explicit mention as the only evidence. It carries no JID and
  // matches through "occ-1".
  m.is_reply_to_me = false;
  m.explicit_mentions = {ExplicitMention{
      .target = {MentionTarget::Individual{.occupant_id = "occ-1"}},
  }};
  EXPECT_TRUE(notify::should_notify_on_mention(m, std::nullopt, "", "", ctx));
}

TEST(NotificationBus, AFailedWorkerTaskIsNamed) {
  rt::Arbiter arbiter("caller");
  // The job throws instead of returning an error, so this covers the path where on_bus turns an
  // exception into a failed result with its own prefix before "boom".
  auto job = []() -> base::Result<int> { throw std::runtime_error("boom"); };
  auto failed =
      rt::test_support::block_on(arbiter.executor(), notify::freedesktop::on_bus(std::move(job)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "notification D-Bus task panicked: boom");
}

}  // namespace
