/*
 * Feeds XML presences to route_presence and route_room_presence and compares the returned
 * InboundOutcome with the expected events, occupants, avatars, probes and replies. Most tests go
 * through route, which fixes the own account and by default claims that the sender is a room, so a
 * plain contact presence is shown to stay a contact's presence even then. events_of picks the
 * payloads of one event type out of the outcome; the other results are read from its fields
 * directly. The tests share only constants, so their order does not matter.
 */
#include "tessarin_proto/engine/inbound/presence.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tessarin_proto/engine/inbound/test_support.hpp"

namespace tessarin_proto::engine::inbound::presence {
namespace {

using events::MucJoinFailureKind;
using test_support::events_of;
using test_support::stanza;
using Kind = VcardPhotoState::Kind;

// A stanza from this bare JID counts as the own account's, whatever its resource. In a room the
// nick juliet plays no such part: there status 110 marks the own occupant.
constexpr std::string_view kOwn = "juliet@example.com";
// The same 40 hex digits in upper and lower case. Stanzas carry this form and outcomes must carry
// the lower-case one, so that equal hashes compare equal as strings.
constexpr const char* kHash = "01B87FCD030B72895FF8E88DB57EC525450F000D";
constexpr const char* kHashLower = "01b87fcd030b72895ff8e88db57ec525450f000d";

// `confirmable` is passed on as from_room. It defaults to true, the setting under which occupants,
// status 110 and error presences count; a test about a sender that is no room must pass false.
InboundOutcome route(std::string_view xml, bool confirmable = true) {
  return route_presence(stanza(xml), kOwn, confirmable);
}

TEST(PresenceTest, ContactPresences) {
  struct Case {
    const char* name;
    std::string presence;
    tessarin_core::models::PresenceUpdate update;
    // Nothing here means that the outcome must hold no avatar entry at all. That differs from an
    // entry of kind NotAdvertised, which reports an update element without a photo element.
    std::optional<VcardPhotoState> avatar;
  };
  // In the first case the show value "chat" becomes "available", the status without xml:lang wins
  // over the French one and is trimmed, and the unreadable idle time is passed over for the next.
  // 1969-07-21T02:56:15Z lies 164 days less 10575 seconds before 1970, so idle_since is -(14169600
  // - 10575) = -14159025. Further down, type='unavailable' beats a show of "away", and a status of
  // nothing but spaces gives no text.
  const Case cases[] = {
      {"available with caps, idle, status and a photo hash",
       std::string("<presence from='romeo@example.net/orchard'><show>chat</show>"
                   "<priority>5</priority><status xml:lang='fr'>Bonjour</status>"
                   "<status>  In the orchard  </status>"
                   "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' "
                   "node='https://client.example' ver='QgayPKawpkPSDYmwT/WM94uAlu0='/>"
                   "<idle xmlns='urn:xmpp:idle:1' since='not a time'/>"
                   "<idle xmlns='urn:xmpp:idle:1' since='1969-07-21T02:56:15Z'/>"
                   "<x xmlns='vcard-temp:x:update'><photo>") +
           kHash + "</photo></x></presence>",
       {.jid = "romeo@example.net",
        .resource = "orchard",
        .status = "available",
        .priority = 5,
        .caps_ver = "QgayPKawpkPSDYmwT/WM94uAlu0=",
        .idle_since = -14159025,
        .status_text = "In the orchard"},
       VcardPhotoState{Kind::Hash, kHashLower}},
      {"away with an empty photo",
       "<presence from='romeo@example.net/a'><show>away</show>"
       "<x xmlns='vcard-temp:x:update'><photo/></x></presence>",
       {.jid = "romeo@example.net", .resource = "a", .status = "away"},
       VcardPhotoState{Kind::NoPhoto, ""}},
      {"dnd without photo element",
       "<presence from='romeo@example.net'><show>dnd</show>"
       "<x xmlns='vcard-temp:x:update'/></presence>",
       {.jid = "romeo@example.net", .status = "dnd"},
       VcardPhotoState{Kind::NotAdvertised, ""}},
      {"xa with a malformed hash skipped",
       "<presence from='romeo@example.net/a'><show>xa</show><x xmlns='vcard-temp:x:update'>"
       "<photo>xyz</photo></x><status>   </status></presence>",
       {.jid = "romeo@example.net", .resource = "a", .status = "xa"},
       std::nullopt},
      {"unavailable",
       "<presence type='unavailable' from='romeo@example.net/a'><show>away</show>"
       "</presence>",
       {.jid = "romeo@example.net", .resource = "a", .status = "unavailable"},
       std::nullopt},
      {"own account never touches the avatar",
       "<presence from='juliet@example.com/balcony'><x xmlns='vcard-temp:x:update'><photo/>"
       "</x></presence>",
       {.jid = "juliet@example.com", .resource = "balcony", .status = "available"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto outcome = route(c.presence);
    auto updates = events_of<events::PresenceUpdated>(outcome);
    // ASSERT ends the test here on a wrong count, which keeps the [0] accesses below within range.
    ASSERT_EQ(updates.size(), 1u) << c.name;
    // Pins the event's numeric tag, so renumbering the events fails here even if the payload is
    // unchanged.
    EXPECT_EQ(outcome.events[0].tag(), 67u);
    EXPECT_EQ(updates[0].update, c.update) << c.name;
    if (c.avatar) {
      ASSERT_EQ(outcome.contact_avatars.size(), 1u) << c.name;
      // The avatar is filed under the bare JID, so a contact's resources share one entry key.
      EXPECT_EQ(outcome.contact_avatars[0].jid, c.update.jid);
      EXPECT_EQ(outcome.contact_avatars[0].photo, *c.avatar) << c.name;
    } else {
      EXPECT_TRUE(outcome.contact_avatars.empty()) << c.name;
    }
  }
}

TEST(PresenceTest, StatusTextIsCutAtTwoHundredCharacters) {
  std::string status;
  // Each "é" takes two bytes in UTF-8, so the input is 250 characters in 500 bytes. A limit
  // counted in bytes would leave 100 characters and could split one in the middle; the expected
  // 400 bytes prove that characters are counted.
  for (int i = 0; i < 250; ++i) status += "é";
  auto outcome =
      route("<presence from='romeo@example.net/a'><status>" + status + "</status></presence>");
  // at and value throw when the event or the text is missing, which fails the test instead of
  // reading past the end.
  auto text = events_of<events::PresenceUpdated>(outcome).at(0).update.status_text.value();
  EXPECT_EQ(text.size(), 400u);  // 200 two-byte characters
}

TEST(PresenceTest, SubscriptionsAndProbes) {
  // The subscription cases use senders with and without a resource; the event names the bare JID
  // in both, since a subscription belongs to the account and not to one client.
  auto request = route(
      "<presence type='subscribe' from='romeo@example.net/orchard'>"
      "<nick xmlns='http://jabber.org/protocol/nick'>Romeo</nick></presence>");
  auto requested = events_of<events::SubscriptionRequested>(request);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].jid, "romeo@example.net");
  EXPECT_EQ(requested[0].nick, "Romeo");
  // An empty nick element must read as no nick, not as an empty string that would be shown as a
  // name.
  EXPECT_EQ(events_of<events::SubscriptionRequested>(
                route("<presence type='subscribe' from='romeo@example.net'>"
                      "<nick xmlns='http://jabber.org/protocol/nick'/></presence>"))
                .at(0)
                .nick,
            std::nullopt);

  EXPECT_EQ(events_of<events::SubscriptionApproved>(
                route("<presence type='subscribed' from='romeo@example.net/x'/>"))
                .at(0)
                .jid,
            "romeo@example.net");
  EXPECT_EQ(events_of<events::SubscriptionRevoked>(
                route("<presence type='unsubscribed' from='romeo@example.net'/>"))
                .at(0)
                .jid,
            "romeo@example.net");

  // An unsubscribe raises no event. It is answered with "unsubscribed" to the bare JID, so the
  // resource "orchard" must not appear in the reply.
  auto unsubscribe = route("<presence type='unsubscribe' from='romeo@example.net/orchard'/>");
  EXPECT_TRUE(unsubscribe.events.empty());
  ASSERT_EQ(unsubscribe.replies.size(), 1u);
  EXPECT_EQ(unsubscribe.replies[0],
            stanza("<presence type='unsubscribed' to='romeo@example.net'/>"));

  EXPECT_EQ(route("<presence type='probe' from='romeo@example.net/x'/>").presence_probes,
            std::vector<std::string>{"romeo@example.net"});
  // A probe from another client of the own account is dropped, whereas the contact's probe above
  // is recorded.
  EXPECT_TRUE(route("<presence type='probe' from='juliet@example.com/phone'/>").empty());
  // Without a `from` there is nobody to attribute the presence to, so even a subscription request
  // yields an empty outcome.
  EXPECT_TRUE(route("<presence type='subscribe'/>").empty());
  EXPECT_TRUE(route("<presence/>").empty());
}

TEST(PresenceTest, RoomOccupants) {
  // One stanza feeds two lists: the occupant with role, affiliation and avatar, and the link from
  // its occupant id to nick and real JID. No PresenceUpdated may appear, or the room would be
  // treated as a contact.
  auto joined = route(
      "<presence from='coven@chat.shakespeare.lit/thirdwitch'>"
      "<x xmlns='http://jabber.org/protocol/muc#user'>"
      "<item affiliation='member' role='participant' jid='hag66@shakespeare.lit/pda'/></x>"
      "<occupant-id xmlns='urn:xmpp:occupant-id:0' id='dd72603deec90a38ba552f7c68cbcc61bca202cd'/>"
      "<x xmlns='vcard-temp:x:update'><photo/></x></presence>");
  EXPECT_TRUE(joined.events.empty());
  ASSERT_EQ(joined.occupants.size(), 1u);
  EXPECT_EQ(joined.occupants[0],
            (OccupantRef{"coven@chat.shakespeare.lit", "thirdwitch", "hag66@shakespeare.lit",
                         std::nullopt, VcardPhotoState{Kind::NoPhoto, ""}, true,
                         events::MucRole::Participant, events::MucAffiliation::Member}));
  EXPECT_EQ(joined.occupant_identifiers,
            (std::vector<OccupantIdentifierRef>{{"coven@chat.shakespeare.lit", "thirdwitch",
                                                 "dd72603deec90a38ba552f7c68cbcc61bca202cd",
                                                 "hag66@shakespeare.lit"}}));

  // This muc#user element has no item, so the role falls back to None. Without a vCard update
  // element the avatar stays unset, which is not the same as NoPhoto.
  auto left = route(
      "<presence type='unavailable' from='coven@chat.shakespeare.lit/thirdwitch'>"
      "<x xmlns='http://jabber.org/protocol/muc#user'/></presence>");
  ASSERT_EQ(left.occupants.size(), 1u);
  EXPECT_FALSE(left.occupants[0].available);
  EXPECT_EQ(left.occupants[0].role, events::MucRole::None);
  EXPECT_EQ(left.occupants[0].avatar, std::nullopt);

  // Status 303 on an unavailable presence announces a rename: `from` still carries the old nick
  // and the item's nick attribute the new one. The {} is filled in below with two different nicks.
  const char* kNickChange =
      "<presence type='unavailable' from='coven@chat.shakespeare.lit/thirdwitch'>"
      "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='none' role='visitor' "
      "nick='{}'/><status code='303'/></x></presence>";
  // The format string is a plain pointer and no constant expression, so fmt cannot check it at
  // compile time and needs the runtime wrapper.
  auto renamed = route(fmt::format(fmt::runtime(kNickChange), "oldhag"));
  EXPECT_EQ(renamed.occupants.at(0).new_nick, "oldhag");
  EXPECT_EQ(renamed.occupants.at(0).role, events::MucRole::Visitor);
  // " ThirdWitch " differs from the current "thirdwitch" only in outer spaces and letter case, so
  // it counts as the same nick and no rename is reported.
  EXPECT_EQ(route(fmt::format(fmt::runtime(kNickChange), " ThirdWitch ")).occupants.at(0).new_nick,
            std::nullopt);

  // A bare room JID has no nick and so names no occupant. With status 104 and no 110 nothing
  // remains to report.
  auto room_itself = route(
      "<presence from='coven@chat.shakespeare.lit'><x "
      "xmlns='http://jabber.org/protocol/muc#user'><status code='104'/></x></presence>");
  EXPECT_TRUE(room_itself.empty());

  // The unknown role "king" makes the whole muc#user element unreadable. The stanza is then
  // handled as if it had none and ends up as an ordinary presence update.
  auto malformed = route(
      "<presence from='coven@chat.shakespeare.lit/x'><x "
      "xmlns='http://jabber.org/protocol/muc#user'><item role='king'/></x></presence>");
  EXPECT_EQ(events_of<events::PresenceUpdated>(malformed).size(), 1u);
}

TEST(PresenceTest, OwnOccupantJoinsOnlyAStoredOrJoiningRoom) {
  // The same stanza is routed twice with only from_room changed, so any difference in the outcome
  // comes from that flag and not from the content.
  const char* kSelf =
      "<presence from='coven@chat.shakespeare.lit/juliet'>"
      "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='owner' "
      "role='moderator'/><status code='110'/><status code='201'/></x></presence>";
  auto joined = route(kSelf, true);
  auto self = events_of<events::MucSelfPresence>(joined);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].chat_id, "coven@chat.shakespeare.lit");
  EXPECT_EQ(self[0].nick, "juliet");
  // Exactly two events in a fixed order are expected, checked by their tags; a consumer reading
  // them in sequence depends on that order.
  ASSERT_EQ(joined.events.size(), 2u);
  EXPECT_EQ(joined.events[0].tag(), 50u);
  EXPECT_EQ(joined.events[1].tag(), 51u);
  auto room = events_of<events::MucJoined>(joined).at(0);
  EXPECT_EQ(room.chat_id, "coven@chat.shakespeare.lit");
  // The stanza carries no room name, so the room's JID stands in for it.
  EXPECT_EQ(room.name, "coven@chat.shakespeare.lit");
  // The own occupant is also listed among the occupants, besides raising the two events.
  ASSERT_EQ(joined.occupants.size(), 1u);
  EXPECT_EQ(joined.occupants[0].nick, "juliet");

  // From anyone else it is that sender's own presence, with no room in it.
  auto claimed = route(kSelf, false);
  EXPECT_TRUE(claimed.occupants.empty());
  EXPECT_TRUE(events_of<events::MucSelfPresence>(claimed).empty());
  EXPECT_TRUE(events_of<events::MucJoined>(claimed).empty());
  EXPECT_EQ(events_of<events::PresenceUpdated>(claimed).size(), 1u);
}

TEST(PresenceTest, OwnOccupantRemoval) {
  struct Case {
    const char* statuses;
    std::optional<std::string> message;
    MucJoinFailureKind kind;
  };
  // When several codes are present, the more telling one decides, whatever their order: 307 comes
  // first in the first case, yet 301 makes it a ban. Only the ban is Denied; the other removals
  // are Transient. The last case is an ordinary leave with status 110 alone, which is no failure.
  const Case cases[] = {
      {"<status code='307'/><status code='301'/>", "You are banned from this channel",
       MucJoinFailureKind::Denied},
      {"<status code='307'/>", "You were removed from this channel", MucJoinFailureKind::Transient},
      {"<status code='322'/><status code='333'/>",
       "You were removed from this channel for technical reasons", MucJoinFailureKind::Transient},
      {"<status code='332'/>", "This channel's server is shutting down",
       MucJoinFailureKind::Transient},
      {"<status code='321'/>", "You no longer have access to this channel",
       MucJoinFailureKind::Transient},
      {"", std::nullopt, MucJoinFailureKind::Transient},
  };
  for (const auto& c : cases) {
    auto outcome =
        route(std::string("<presence type='unavailable' from='coven@chat.shakespeare.lit/juliet'>"
                          "<x xmlns='http://jabber.org/protocol/muc#user'><status code='110'/>") +
              c.statuses + "</x></presence>");
    auto failed = events_of<events::MucJoinFailed>(outcome);
    // The case without a message expects no event, so its `kind` is never compared.
    if (!c.message) {
      EXPECT_TRUE(failed.empty()) << c.statuses;
      continue;
    }
    ASSERT_EQ(failed.size(), 1u) << c.statuses;
    EXPECT_EQ(failed[0].message, *c.message);
    EXPECT_EQ(failed[0].failure, c.kind) << c.statuses;
    EXPECT_EQ(failed[0].chat_id, "coven@chat.shakespeare.lit");
    EXPECT_EQ(failed[0].name, "coven@chat.shakespeare.lit");
  }
}

TEST(PresenceTest, RoomJoinErrors) {
  struct Case {
    const char* error;
    std::string message;
    MucJoinFailureKind kind;
  };
  // The first two cases show that the server's own text replaces the built-in message and is kept
  // as sent, with its outer spaces. The conflict condition gives NickConflict although the error
  // type is "cancel". With no error element at all the message is the general one and the kind is
  // Transient.
  const Case cases[] = {
      {"<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "That nickname is already in use in this channel", MucJoinFailureKind::NickConflict},
      {"<error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
       "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'> Nick taken </text></error>",
       " Nick taken ", MucJoinFailureKind::NickConflict},
      {"<error type='wait'><service-unavailable "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "This channel is full", MucJoinFailureKind::Transient},
      {"<error type='auth'><registration-required "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "This channel is members-only", MucJoinFailureKind::Denied},
      {"<error type='auth'><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "This channel needs a password", MucJoinFailureKind::Denied},
      {"<error type='cancel'><remote-server-timeout "
       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "This channel's server is unreachable", MucJoinFailureKind::Denied},
      {"<error type='modify'><jid-malformed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
       "Could not join channel", MucJoinFailureKind::Denied},
      {"", "Could not join channel", MucJoinFailureKind::Transient},
  };
  for (const auto& c : cases) {
    // Here the room is recognised by from_room, not by a muc#user element: the echoed x child is
    // in the plain muc namespace.
    auto outcome = route(std::string("<presence type='error' from='coven@chat.shakespeare.lit/"
                                     "juliet'><x xmlns='http://jabber.org/protocol/muc'/>") +
                         c.error + "</presence>");
    auto failed = events_of<events::MucJoinFailed>(outcome);
    ASSERT_EQ(failed.size(), 1u) << c.error;
    EXPECT_EQ(failed[0].message, c.message) << c.error;
    EXPECT_EQ(failed[0].failure, c.kind) << c.error;
  }
  // A join is always addressed to room/nick, so an error from the bare room JID answers no join
  // and must not be reported as a failed one.
  EXPECT_TRUE(route("<presence type='error' from='coven@chat.shakespeare.lit'><error "
                    "type='cancel'><gone xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
                    "</presence>")
                  .empty());
}

TEST(PresenceTest, RoomOwnPresenceAdvertisesItsAvatar) {
  // The avatar goes to room_avatars and not to contact_avatars, with the hash in lower case as for
  // contacts.
  auto photo = route_room_presence(stanza(std::string("<presence from='coven@chat.shakespeare.lit'>"
                                                      "<x xmlns='vcard-temp:x:update'><photo>") +
                                          kHash + "</photo></x></presence>"),
                                   kOwn);
  EXPECT_EQ(photo.room_avatars,
            (std::vector<RoomAvatarRef>{
                {"coven@chat.shakespeare.lit", VcardPhotoState{Kind::Hash, kHashLower}}}));
  // Without an update element there is no avatar state, and the room's own presence leaves the
  // outcome empty.
  EXPECT_TRUE(
      route_room_presence(stanza("<presence from='coven@chat.shakespeare.lit'/>"), kOwn).empty());
  // Although the sender is the bare room JID, status 110 in a muc#user element still counts as the
  // own join. The occupant reading therefore takes precedence over the avatar reading.
  auto occupant = route_room_presence(
      stanza("<presence from='coven@chat.shakespeare.lit'><x "
             "xmlns='http://jabber.org/protocol/muc#user'><status code='110'/></x></presence>"),
      kOwn);
  EXPECT_EQ(events_of<events::MucJoined>(occupant).size(), 1u);
}

}  // namespace
}  // namespace tessarin_proto::engine::inbound::presence
