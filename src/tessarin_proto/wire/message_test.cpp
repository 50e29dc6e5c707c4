/*
 * Table-driven checks of the avatar identity and of the fields re-derived for a stored row. The
 * row helper builds a message from plain strings, and identity_text turns a result into a string
 * so that the tables can state what they expect as text. Each table entry carries a name that is
 * printed when its check fails.
 */
#include "tessarin_proto/wire/message.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace message_test {

namespace models = tessarin_core::models;
using tessarin_core::enums::MessageType;
using namespace tessarin_proto::wire::message;

const auto kOwn = xmpp::BareJid::parse("juliet@capulet.example").value();

// The chat text has to parse, because its result is unwrapped at once. The sender may be a nick, a
// bare JID, an occupant's full JID or empty.
models::XmppMessage row(std::string_view kind, std::string_view chat, std::string_view sender,
                        bool outgoing = false) {
  return {.chat_id = models::ChatId::from_str(chat).value(),
          .sender_id = models::parse_jid<models::MessageSender>(sender),
          .kind = std::string(kind),
          .is_outgoing = outgoing};
}

// The prefix keeps the two variant alternatives apart, so a bare JID cannot pass for an occupant
// even if their texts were alike.
std::optional<std::string> identity_text(const std::optional<SenderAvatarIdentity>& id) {
  if (!id) return std::nullopt;
  if (const auto* full = std::get_if<xmpp::FullJid>(&*id)) return "occupant:" + full->str();
  return "bare:" + std::get<xmpp::BareJid>(*id).str();
}

TEST(SenderAvatarIdentity, WhoseAvatarASenderShows) {
  struct Case {
    const char* name;
    models::XmppMessage message;
    std::optional<std::string_view> own_nick;
    std::optional<std::string> identity;
  };
  const Case cases[] = {
      {"own nick in a room", row("groupchat", "room@chat.example", "Juliet"), "Juliet",
       "bare:juliet@capulet.example"},
      {"another occupant", row("groupchat", "room@chat.example", "Romeo"), "Juliet",
       "occupant:room@chat.example/Romeo"},
      {"outgoing without a known nick", row("groupchat", "room@chat.example", "Juliet", true),
       std::nullopt, "bare:juliet@capulet.example"},
      {"bare sender in a room with a nick given",
       row("groupchat", "room@chat.example", "romeo@montague.example"), "Juliet", std::nullopt},
      {"room chat that is an occupant's JID", row("groupchat", "room@chat.example/Nurse", "Romeo"),
       std::nullopt, std::nullopt},
      {"contact", row("chat", "romeo@montague.example", "romeo@montague.example"), std::nullopt,
       "bare:romeo@montague.example"},
      {"private message from an occupant",
       row("chat", "room@chat.example/Nurse", "room@chat.example/Nurse"), std::nullopt,
       "bare:room@chat.example"},
      {"raw sender outside a room", row("chat", "romeo@montague.example", "Romeo"), std::nullopt,
       std::nullopt},
      {"no sender", row("chat", "romeo@montague.example", ""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_text(sender_avatar_identity(c.message, kOwn, c.own_nick)), c.identity)
        << c.name;
  }
}

TEST(ApplyRoomIdentity, DirectionNameAndType) {
  // The sender is only a nick, so direction comes from comparing it with the own nick; the own
  // bare JID plays no part.
  auto own = row("groupchat", "room@chat.example", "Juliet");
  apply_room_identity(own, kOwn.str(), "Juliet");
  EXPECT_TRUE(own.is_outgoing);
  EXPECT_EQ(own.sender_name, "Juliet");

  // A stored room message names its sender by the occupant's full JID.
  auto stored = row("groupchat", "room@chat.example", "room@chat.example/Juliet");
  apply_room_identity(stored, kOwn.str(), "Juliet");
  EXPECT_TRUE(stored.is_outgoing);
  EXPECT_EQ(stored.sender_name, "Juliet");
  // Same room and same own nick as above, with only the occupant's nick changed, so the nick alone
  // must turn the direction to incoming.
  auto stored_other = row("groupchat", "room@chat.example", "room@chat.example/Romeo");
  apply_room_identity(stored_other, kOwn.str(), "Juliet");
  EXPECT_FALSE(stored_other.is_outgoing);

  // The row starts as outgoing, so the false result proves that the flag is rewritten and not
  // merely left alone.
  auto other = row("groupchat", "room@chat.example", "Romeo", true);
  apply_room_identity(other, kOwn.str(), "");
  EXPECT_FALSE(other.is_outgoing);

  // A bare JID sender takes the other branch, where its text is compared with the own bare JID and
  // the empty room nick does not matter. The short name is then the part before the '@'.
  auto mine = row("chat", "romeo@montague.example", "juliet@capulet.example");
  apply_room_identity(mine, kOwn.str(), "");
  EXPECT_TRUE(mine.is_outgoing);
  EXPECT_EQ(mine.sender_name, "juliet");

  struct TypeCase {
    const char* name;
    std::function<void(models::XmppMessage&)> set;
    MessageType type;
  };
  const TypeCase types[] = {
      {"nothing", [](auto&) {}, MessageType::Text},
      {"sticker beats media",
       [](auto& m) {
         // Both fields are set so that the result depends on the order of the tests in type_of.
         m.sticker_source = "s";
         m.media_path = "https://h/a.mp3";
       },
       MessageType::Sticker},
      {"feedback beats media",
       [](auto& m) {
         m.is_client_feedback = true;
         m.media_path = "https://h/a.mp3";
       },
       MessageType::Unknown},
      {"media by file name",
       [](auto& m) {
         // The URL has no extension, so the audio result has to come from the file name.
         m.media_path = "https://h/x";
         m.file_name = "a.ogg";
       },
       MessageType::Audio},
      {"encrypted media by its URL", [](auto& m) { m.image_source = "aesgcm://h/v.mp4"; },
       MessageType::Video},
      {"media by MIME type",
       [](auto& m) {
         // Neither the URL nor a file name gives a hint here, which leaves the MIME type to
         // decide.
         m.media_path = "https://h/x";
         m.mimetype = "image/png";
       },
       MessageType::Image},
      {"live location",
       [](auto& m) {
         m.location = models::GeoLocation{};
         m.live_location = models::LiveLocationMeta{};
       },
       MessageType::LiveLocation},
      {"roster share", [](auto& m) { m.roster_jid = kOwn; }, MessageType::RosterShare},
  };
  for (const auto& c : types) {
    auto m = row("chat", "romeo@montague.example", "romeo@montague.example");
    // No case expects Document, so a type that was never written would fail in every case,
    // including the one that sets nothing.
    m.msg_type = MessageType::Document;
    c.set(m);
    apply_room_identity(m, kOwn.str(), "");
    EXPECT_EQ(m.msg_type, c.type) << c.name;
  }
}

}  // namespace message_test
}  // namespace
