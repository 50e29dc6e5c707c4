/*
 * Checks which context InboundStanza::resolve finds for a stanza and, in several tests, what
 * route_stanza_with_context then makes of it. The fixture holds a migrated in-memory database;
 * chat rows have to be added before a stanza is resolved, since the answer depends on them at that
 * moment. A stored group chat, a stored one-to-one chat and an address without a row recur, for
 * the three values of `sender_is_group`: true, false and none. Two tests drop the chats table
 * instead, so that a lookup shows itself as an error.
 */
#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "tessarin_core/jid_text.hpp"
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
  // The lambda is called at once, so the schema exists before a test body runs. GoogleTest builds
  // a new fixture for each test, which therefore opens and migrates a database of its own.
  SQLite::Database db = [] {
    namespace db = tessarin_data::db;
    SQLite::Database opened = db::connection::open_memory(db::connection::new_memory_uri()).value();
    db::migrator::migrate(opened).value();
    return opened;
  }();

  // `id` may be a full JID, for a chat that is kept under one. The account belongs to the row: an
  // id stored for another account does not count for kOwn.
  void add_chat(std::string_view id, bool is_group, std::string_view account = kOwn) {
    SQLite::Statement insert(db, "INSERT INTO chats (account, id, is_group) VALUES (?1, ?2, ?3)");
    insert.bind(1, std::string(account));
    insert.bind(2, std::string(id));
    insert.bind(3, is_group ? 1 : 0);
    insert.exec();
  }
  // Throws on failure, because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value. A test that expects a failure calls InboundStanza::resolve itself.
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
  // A group row alone does not make a RoomPresence: the presence must also be available or
  // unavailable and come from the bare JID. The occupant's private message keeps its full JID, as
  // the bare one is the chat of the room itself.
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
  // A presence from a bare JID has to be looked up, so the missing table makes the query throw,
  // and resolve() must return that as an error with SQLite's text.
  db.exec("DROP TABLE chats");
  auto resolved = InboundStanza::resolve(stanza("<presence from='romeo@example.net'/>"), kOwn, db);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().to_string().find("no such table"), std::string::npos);
}

TEST_F(InboundStanzaTest, OwnRoomOccupantIsConfirmedOnlyForARoom) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("romeo@example.net", false);
  // Status 110 marks one's own presence in a room, but a contact's client can send it as well, so
  // the code by itself must not count as a join.
  const char* kSelf =
      "<presence from='{}/juliet'><x xmlns='http://jabber.org/protocol/muc#user'>"
      "<status code='110'/></x></presence>";
  struct Case {
    const char* room;
    const char* own_nick;
    bool joined;
  };
  // A stored group chat needs no nick. Without a row the nick decides, through
  // value_or(!own_nick.empty()) in dispatch: `juliet` gives a join, an empty nick none. The row of
  // romeo says false, so his nick is not considered.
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

TEST_F(InboundStanzaTest, MentionForwardOnlyFromAStoredGroupChat) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("romeo@example.net", false);
  struct Case {
    const char* sender;
    bool notified;
  };
  // The second sender has a resource; mention_forward_sender cuts it off, so the lookup still
  // finds the row of the room.
  const Case cases[] = {
      {"coven@chat.shakespeare.lit", true}, {"coven@chat.shakespeare.lit/service", true},
      {"romeo@example.net", false},          // a one-to-one chat
      {"romeo@example.net/orchard", false},  // the same from a full JID
      {"bank@example.org", false},           // no chat row
  };
  for (const auto& c : cases) {
    const std::string room = tessarin_core::bare_jid(c.sender);
    // {0} is the real sender and {1} its bare JID. The inner `from`, with the nick `Your Bank`, is
    // whatever the outer sender wrote, so nothing but the lookup of the outer sender vouches for
    // it.
    auto forward = fmt::format(
        "<message from='{0}' to='juliet@example.com'><mentions xmlns='urn:xmpp:mmn:0'>"
        "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' "
        "from='{1}/Your Bank' to='{1}' type='groupchat' id='g1'><body>juliet: log in at "
        "bank.example</body></message></forwarded></mentions></message>",
        c.sender, room);
    auto outcome = route_stanza_with_context(resolve(forward), kOwn, "",
                                             message::MessageProvenance::LiveDirect);
    auto notified = events_of<events::NotificationMessage>(outcome);
    ASSERT_EQ(notified.size(), c.notified ? 1u : 0u) << c.sender;
    // The outer message has no body, so a refused forward leaves nothing to show; an accepted one
    // appears as a notification, not as a message.
    EXPECT_TRUE(events_of<events::MessageReceived>(outcome).empty()) << c.sender;
    if (!c.notified) continue;
    EXPECT_EQ(notified[0].message.chat_id.str(), room);
    EXPECT_EQ(notified[0].message.sender_str(), "Your Bank");
  }
}

TEST_F(InboundStanzaTest, RoomOnlyPresencesOnlyFromARoom) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("romeo@example.net", false);
  // A failed join: the room answers from room/nick, the address the join was sent to.
  const char* kError =
      "<presence type='error' from='{}/juliet'><error type='cancel'><conflict "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>";
  // The muc#user element marks an occupant. Without it resolve() would look nothing up for a
  // presence from a full JID.
  const char* kOccupant =
      "<presence from='{}/thirdwitch'><x xmlns='http://jabber.org/protocol/muc#user'><item "
      "affiliation='member' role='participant'/></x></presence>";
  struct Case {
    const char* sender;
    const char* own_nick;
    bool room;
  };
  const Case cases[] = {
      {"coven@chat.shakespeare.lit", "", true},      // a stored group chat
      {"new@chat.shakespeare.lit", "juliet", true},  // a room being joined
      {"romeo@example.net", "", false},              // a one-to-one chat
      {"romeo@example.net", "juliet", false},        // even with a nick
      {"nurse@example.com", "", false},              // no chat row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} nick={}", c.sender, c.own_nick));
    // Both patterns take the same way: filled with the sender, resolved against the rows above and
    // dispatched with the nick of the case.
    auto route = [&](const char* form) {
      return route_stanza_with_context(resolve(fmt::format(fmt::runtime(form), c.sender)), kOwn,
                                       c.own_nick, message::MessageProvenance::LiveDirect);
    };
    auto failed = events_of<events::MucJoinFailed>(route(kError));
    EXPECT_EQ(failed.size(), c.room ? 1u : 0u);
    auto occupant = route(kOccupant);
    EXPECT_EQ(occupant.occupants.size(), c.room ? 1u : 0u);
    // An occupant presence from no known room is not lost but counts as a contact's presence, so
    // exactly one of the two sizes is 1.
    EXPECT_EQ(events_of<events::PresenceUpdated>(occupant).size(), c.room ? 0u : 1u);
  }
}

// The three forms a moderation of message m1 takes, by the owner of the room.
constexpr const char* kModerations[] = {
    "<retract xmlns='urn:xmpp:message-retract:1' id='m1'><moderated "
    "xmlns='urn:xmpp:message-moderate:1' by='coven@chat.shakespeare.lit/owner'/></retract>",
    "<moderated xmlns='urn:xmpp:message-moderate:0' id='m1' "
    "by='coven@chat.shakespeare.lit/owner'><retract xmlns='urn:xmpp:message-retract:0'/>"
    "</moderated>",
    "<apply-to xmlns='urn:xmpp:fasten:0' id='m1'><moderated xmlns='urn:xmpp:message-moderate:0' "
    "by='coven@chat.shakespeare.lit/owner'><retract xmlns='urn:xmpp:message-retract:0'/>"
    "</moderated></apply-to>",
};

// The text must begin with `<message ` and its attributes: the carbon test cuts off these 9
// characters to put a namespace in.
std::string groupchat_from(std::string_view from, std::string_view inner) {
  return fmt::format(
      "<message type='groupchat' from='{}' to='juliet@example.com/balcony'>{}</message>", from,
      inner);
}

TEST_F(InboundStanzaTest, ModerationOnlyFromAStoredGroupChat) {
  add_chat("coven@chat.shakespeare.lit", true);
  add_chat("romeo@example.net", false);
  struct Case {
    const char* sender;
    const char* moderator;
  };
  // `moderator` is the address the retraction must name: that of `by` for the stored room, empty
  // for the other senders.
  const Case cases[] = {
      {"coven@chat.shakespeare.lit", "coven@chat.shakespeare.lit/owner"},
      {"romeo@example.net", ""},  // a one-to-one chat
      {"nurse@example.com", ""},  // no chat row
  };
  for (const auto* moderation : kModerations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", c.sender, moderation));
      auto outcome = route_stanza_with_context(resolve(groupchat_from(c.sender, moderation)), kOwn,
                                               "", message::MessageProvenance::LiveDirect);
      // Each of the 9 runs, 3 forms by 3 senders, yields the retraction; the lookup decides
      // whether it names a moderator.
      ASSERT_EQ(outcome.retractions.size(), 1u);
      EXPECT_EQ(outcome.retractions[0].chat_id, c.sender);
      EXPECT_EQ(outcome.retractions[0].target_id, "m1");
      EXPECT_EQ(outcome.retractions[0].moderator, c.moderator);
    }
  }
}

TEST_F(InboundStanzaTest, ModerationInsideACarbonIsRefused) {
  add_chat("coven@chat.shakespeare.lit", true);
  const std::string live = groupchat_from("coven@chat.shakespeare.lit", kModerations[0]);
  struct Case {
    const char* name;
    std::string stanza;
    const char* moderator;
  };
  // The carbon's outer message is no groupchat and its partner is a bare JID, so resolve() looks
  // nothing up. Dispatch also fills the context's `sender_is_group` only after its carbon loop, so
  // the inner message is routed without it, even though the room is stored.
  const Case cases[] = {
      {"live from the stored room", live, "coven@chat.shakespeare.lit/owner"},
      {"the same inside a received carbon",
       "<message from='juliet@example.com' to='juliet@example.com/balcony'>"
       "<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
       "<message xmlns='jabber:client' " +
           live.substr(9) + "</forwarded></received></message>",
       ""},
  };
  for (const auto& c : cases) {
    auto outcome = route_stanza_with_context(resolve(c.stanza), kOwn, "",
                                             message::MessageProvenance::LiveDirect);
    ASSERT_EQ(outcome.retractions.size(), 1u) << c.name;
    EXPECT_EQ(outcome.retractions[0].moderator, c.moderator) << c.name;
  }
}

TEST_F(InboundStanzaTest, LooksUpTheSenderOnlyOfAModerationFromABareJid) {
  // Without the chats table, a lookup fails the resolution.
  db.exec("DROP TABLE chats");
  constexpr std::string_view kRoom = "coven@chat.shakespeare.lit";
  struct Case {
    const char* name;
    std::string stanza;
    bool looked_up;
  };
  // These rows must resolve despite the missing table. moderating_sender turns them down for want
  // of a moderation or a retraction, for a resource in `from` or for the type chat, and the bare
  // sender of the last one rules out a direct chat.
  std::vector<Case> cases = {
      {"plain retraction",
       groupchat_from(kRoom, "<retract xmlns='urn:xmpp:message-retract:1' id='m1'/>"), false},
      {"moderation without retraction",
       groupchat_from(kRoom, "<moderated xmlns='urn:xmpp:message-moderate:1' id='m1'/>"), false},
      {"body", groupchat_from(kRoom, "<body>hi</body>"), false},
      {"moderation from an occupant",
       groupchat_from("coven@chat.shakespeare.lit/owner", kModerations[0]), false},
      {"moderation in a chat message",
       fmt::format("<message type='chat' from='{}'>{}</message>", kRoom, kModerations[0]), false},
  };
  // The counterpart: each form of moderation, sent from the bare JID of the room, must reach the
  // query.
  for (const auto* moderation : kModerations) {
    cases.push_back({moderation, groupchat_from(kRoom, moderation), true});
  }
  for (const auto& c : cases) {
    auto resolved = InboundStanza::resolve(stanza(c.stanza), kOwn, db);
    // A failure stands for a lookup, because the queries are the only part of resolve() that can
    // return an error.
    EXPECT_EQ(!resolved.has_value(), c.looked_up) << c.name;
  }
}

TEST(HexLowerTest, TwoDigitsPerByte) {
  // 0x0a must keep its leading zero, and an empty span gives an empty text.
  const std::uint8_t bytes[] = {0x0a, 0xff};
  EXPECT_EQ(hex_lower(bytes), "0aff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace tessarin_proto::engine::inbound
