#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/migrator.hpp"
#include "tessarin_proto/engine/inbound/dispatch.hpp"
#include "tessarin_proto/engine/inbound/test_support.hpp"

namespace tessarin_proto::engine::inbound {
namespace {

using test_support::events_of;
using test_support::stanza;
using Form = InboundStanza::Form;

constexpr std::string_view kOwn = "juliet@example.com";

struct InboundStanzaTest : ::testing::Test {
  SQLite::Database db = [] {
    namespace db = tessarin_data::db;
    SQLite::Database opened = db::connection::open_memory(db::connection::new_memory_uri()).value();
    db::migrator::migrate(opened).value();
    return opened;
  }();

  void add_chat(std::string_view id, bool is_group, std::string_view account = kOwn) {
    SQLite::Statement insert(db, "INSERT INTO chats (account, id, is_group) VALUES (?1, ?2, ?3)");
    insert.bind(1, std::string(account));
    insert.bind(2, std::string(id));
    insert.bind(3, is_group ? 1 : 0);
    insert.exec();
  }
  InboundStanza resolve(std::string_view xml) {
    auto resolved = InboundStanza::resolve(stanza(xml), kOwn, db);
    if (!resolved) throw std::runtime_error(resolved.error().to_string());
    return std::move(*resolved);
  }
};

TEST_F(InboundStanzaTest, ChoosesTheFormAndTheDirectChat) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("nurse@example.com/kitchen", false);
  add_chat("friar@example.com", true, "other@example.com");
  struct Case {
    const char* name;
    const char* stanza;
    Form form;
    std::optional<std::string> chat;
  };
  const Case cases[] = {
      {"room's own presence", "<presence from='coven@chat.shakespeare.lit'/>", Form::RoomPresence,
       std::nullopt},
      {"occupant presence", "<presence from='coven@chat.shakespeare.lit/thirdwitch'/>", Form::Plain,
       std::nullopt},
      {"group row of another account", "<presence from='friar@example.com'/>", Form::Plain,
       std::nullopt},
      {"subscription from a room jid",
       "<presence type='subscribe' from='coven@chat.shakespeare.lit'/>", Form::Plain, std::nullopt},
      {"chat from a contact",
       "<message type='chat' from='romeo@example.net/orchard' "
       "to='juliet@example.com/balcony'><body>hi</body></message>",
       Form::DirectChat, "romeo@example.net"},
      {"chat kept under the full jid",
       "<message type='chat' from='nurse@example.com/kitchen'><body>hi</body></message>",
       Form::DirectChat, "nurse@example.com/kitchen"},
      {"private message from an occupant",
       "<message type='chat' from='coven@chat.shakespeare.lit/thirdwitch'><body>hi</body>"
       "</message>",
       Form::DirectChat, "coven@chat.shakespeare.lit/thirdwitch"},
      {"groupchat message",
       "<message type='groupchat' from='coven@chat.shakespeare.lit/"
       "thirdwitch'><body>hi</body></message>",
       Form::Plain, std::nullopt},
      {"sent by another own client",
       "<message type='chat' from='juliet@example.com/desktop' to='romeo@example.net/orchard'>"
       "<body>hi</body></message>",
       Form::DirectChat, "romeo@example.net"},
      {"received carbon names the inner sender",
       "<message from='juliet@example.com' to='juliet@example.com/balcony'>"
       "<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
       "<message xmlns='jabber:client' type='chat' from='romeo@example.net/orchard' "
       "to='juliet@example.com/desktop'><body>hi</body></message></forwarded></received>"
       "</message>",
       Form::DirectChat, "romeo@example.net"},
      {"sent carbon names the inner recipient",
       "<message from='juliet@example.com' to='juliet@example.com/balcony'>"
       "<sent xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
       "<message xmlns='jabber:client' type='chat' from='juliet@example.com/desktop' "
       "to='nurse@example.com/kitchen'><body>hi</body></message></forwarded></sent>"
       "</message>",
       Form::DirectChat, "nurse@example.com/kitchen"},
      {"bare sender is no direct partner",
       "<message type='chat' from='romeo@example.net'><body>hi</body></message>", Form::Plain,
       std::nullopt},
      {"iq", "<iq type='get' id='1' from='romeo@example.net/orchard'/>", Form::Plain, std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.stanza);
    EXPECT_EQ(resolved.form, c.form) << c.name;
    EXPECT_EQ(resolved.chat ? std::optional(resolved.chat->str()) : std::nullopt, c.chat) << c.name;
  }
}

TEST_F(InboundStanzaTest, DatabaseFailureFailsTheResolution) {
  db.exec("DROP TABLE chats");
  auto resolved = InboundStanza::resolve(stanza("<presence from='romeo@example.net'/>"), kOwn, db);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().to_string().find("no such table"), std::string::npos);
}

TEST_F(InboundStanzaTest, OwnRoomOccupantIsConfirmedOnlyForARoom) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("romeo@example.net", false);
  const char* kSelf =
      "<presence from='{}/juliet'><x xmlns='http://jabber.org/protocol/muc#user'>"
      "<status code='110'/></x></presence>";
  struct Case {
    const char* room;
    const char* own_nick;
    bool joined;
  };
  const Case cases[] = {
      {"coven@chat.shakespeare.lit", "", true}, {"new@chat.shakespeare.lit", "juliet", true},
      {"new@chat.shakespeare.lit", "", false},  {"romeo@example.net", "juliet", false},
      {"romeo@example.net", "", false},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(fmt::format(fmt::runtime(kSelf), c.room));
    auto outcome = route_stanza_with_context(std::move(resolved), kOwn, c.own_nick,
                                             message::MessageProvenance::LiveDirect);
    EXPECT_EQ(events_of<events::MucJoined>(outcome).size(), c.joined ? 1u : 0u)
        << c.room << " nick=" << c.own_nick;
  }
}

TEST(HexLowerTest, TwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x0a, 0xff};
  EXPECT_EQ(hex_lower(bytes), "0aff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace tessarin_proto::engine::inbound
