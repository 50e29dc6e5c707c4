#include "tessarin_app/commands/groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_app/commands/room_helpers.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace {
namespace groups_test {

namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
namespace helpers = tessarin_app::commands::helpers;
using helpers::OccupantStanding;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_core::controller::SimpleResponse;
using tessarin_session::actor::test_support::exec;

// Must equal the target the group commands log under, or the log lookups below find nothing.
constexpr std::string_view kTarget = "tessarin_app::commands::handlers_chat";

models::ChatId chat(const std::string& jid) {
  return models::ChatId::from_str(jid).value();
}

// Runs a helper's task directly on the database loop, without an actor, and blocks the test until
// it finishes.
template <class T>
T run_helper(rt::Task<T> task) {
  return rt::test_support::block_on(
      tessarin_session::actor::test_support::database_loop().executor(), std::move(task));
}

// ---- Occupants ----

TEST(RoomOccupants, EveryAffiliationAndRoleHasItsStanding) {
  struct StandingCase {
    const char* affiliation;
    const char* role;
    std::optional<OccupantStanding> standing;
  };
  // Owner and admin affiliations outweigh the role: an owner who is a visitor still ranks 0. Below
  // them the role picks the section while a member keeps the label Member, so member/moderator is
  // a Member under Moderators. Unknown words fall back to Participant, and matching is case
  // sensitive, as "Owner" shows. An outcast, or anyone whose role is none, has no standing at all.
  const StandingCase cases[] = {
      {"owner", "visitor", OccupantStanding{"Owner", "Owners", 0}},
      {"admin", "participant", OccupantStanding{"Admin", "Admins", 1}},
      {"member", "moderator", OccupantStanding{"Member", "Moderators", 2}},
      {"member", "participant", OccupantStanding{"Member", "Participants", 3}},
      {"member", "visitor", OccupantStanding{"Member", "Participants", 3}},
      {"none", "moderator", OccupantStanding{"Moderator", "Moderators", 2}},
      {"none", "participant", OccupantStanding{"Participant", "Participants", 3}},
      {"none", "visitor", OccupantStanding{"Visitor", "Participants", 3}},
      {"strange", "moderator", OccupantStanding{"Moderator", "Moderators", 2}},
      {"none", "strange", OccupantStanding{"Participant", "Participants", 3}},
      {"Owner", "participant", OccupantStanding{"Participant", "Participants", 3}},
      {"outcast", "participant", std::nullopt},
      {"owner", "none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.affiliation) + "/" + c.role);
    EXPECT_EQ(helpers::classify_occupant(c.affiliation, c.role), c.standing);
  }
}

void seed_room(const std::string& account) {
  const std::string now = std::to_string(tessarin_core::time::now_unix());
  // 31 days back, which is 2678400 seconds: old enough for this identity to be left out of the
  // absent occupants, while the one seen now is listed.
  const std::string old = std::to_string(tessarin_core::time::now_unix() - 31 * 24 * 3600);
  // Five of the seven rows can be listed; 'gone' is an outcast and 'kicked' has no role. Only bob
  // has a real JID, which the tests use to find his bare address and his contact name.
  exec(
      "INSERT INTO muc_occupants (account, room_jid, nick, affiliation, role, real_jid) VALUES "
      "('" +
      account +
      "', 'room@conf.x', 'bob', 'none', 'participant', 'bob@x/phone'), "
      "('" +
      account +
      "', 'room@conf.x', 'Alice', 'none', 'participant', NULL), "
      "('" +
      account +
      "', 'room@conf.x', 'Ümit', 'owner', 'moderator', NULL), "
      "('" +
      account +
      "', 'room@conf.x', 'mo', 'member', 'moderator', NULL), "
      "('" +
      account +
      "', 'room@conf.x', 'gone', 'outcast', 'participant', NULL), "
      "('" +
      account +
      "', 'room@conf.x', 'kicked', 'none', 'none', NULL), "
      "('" +
      account + "', 'room@conf.x', 'me', 'none', 'participant', NULL)");
  // Neither nick has an occupant row, so both identities count as absent. Only 'away' has a real
  // JID, which makes it the same person as the contact carol@x in the mention test.
  exec(
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json, "
      "real_jid, first_seen_at, last_seen_at) VALUES "
      "('" +
      account + "', 'room@conf.x', 'id-away', '[\"away\"]', 'carol@x', " + now + ", " + now +
      "), "
      "('" +
      account + "', 'room@conf.x', 'id-old', '[\"old\"]', NULL, " + old + ", " + old + ")");
}

TEST(RoomOccupants, PresentOccupantsBySectionAndNickThenTheRecentlyAbsent) {
  ConversationHarness harness("occupants@x");
  seed_room("occupants@x");
  const auto occupants = harness.send(messages::RequestRoomOccupants{chat("room@conf.x")}).value();
  // Each occupant becomes nick:section:rank:status, so one comparison checks both the order and
  // the contents.
  std::vector<std::string> listed;
  for (const auto& o : occupants.occupants) {
    listed.push_back(o.nick + ":" + o.group_label + ":" + std::to_string(o.group_rank) + ":" +
                     o.status);
  }
  // Rank comes first: Ümit at 0, mo at 2, then the three participants at 3 by nick. The absent
  // occupant follows at 4. Five of the seven seeded rows plus 'away' make six entries.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "Ümit:Owners:0:Owner", "mo:Moderators:2:Member",
                        "Alice:Participants:3:Participant", "bob:Participants:3:Participant",
                        "me:Participants:3:Participant", "away:Offline:4:Not currently in room"}));
  // Entry 3 is bob, whose stored bob@x/phone is cut to the bare JID.
  EXPECT_EQ(occupants.occupants[3].bare_jid, xmpp::BareJid::parse("bob@x").value());
  EXPECT_TRUE(occupants.occupants[3].present);
  EXPECT_FALSE(occupants.occupants[5].present);
  EXPECT_EQ(occupants.room, xmpp::BareJid::parse("room@conf.x").value());
  // Both identities are returned, although the older one has no entry in the list above. The size
  // must hold before the first one is indexed.
  ASSERT_EQ(occupants.identities.size(), 2u);
  EXPECT_EQ(occupants.identities[0].occupant_id, "id-away");
  EXPECT_EQ(occupants.identities[0].nicks, (std::vector<std::string>{"away"}));

  // Without an account only the present occupants are read.
  ConversationHarness nobody("");
  const auto anonymous = nobody.send(messages::RequestRoomOccupants{chat("room@conf.x")}).value();
  EXPECT_TRUE(anonymous.identities.empty());
  for (const auto& o : anonymous.occupants) EXPECT_TRUE(o.present);
}

// ---- Mention candidates ----

TEST(MentionCandidates, AOneToOnePeerIsLabelledByItsNameOrLocalPart) {
  struct LabelCase {
    const char* jid;
    const char* name;
    const char* label;
  };
  // The name is trimmed before use, so "  Bobby " gives Bobby and "   " counts as no name. Then
  // the part before the @ is used, or the whole JID when it has none, as with x.org.
  for (const auto& c : {LabelCase{"bob@x", "  Bobby ", "Bobby"}, LabelCase{"bob@x", "", "bob"},
                        LabelCase{"bob@x", "   ", "bob"}, LabelCase{"x.org", "", "x.org"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpers::direct_chat_mention_label(c.jid, c.name), c.label);
  }
  ConversationHarness harness("direct@x");
  const auto payload =
      harness.send(messages::RequestMentionCandidates{chat("bob@x/phone"), "", false}).value();
  EXPECT_TRUE(payload.success);
  ASSERT_EQ(payload.candidates.size(), 1u);
  EXPECT_EQ(payload.candidates[0],
            (models::MentionCandidate{.label = "bob", .token = "bob", .kind = "occupant"}));
}

TEST(MentionCandidates, ARoomWithoutASessionGetsNoCandidates) {
  ConversationHarness harness("offline@x");
  // The failure still carries the chat id, so the asker can tell which chat the answer belongs to.
  EXPECT_EQ(
      harness.send(messages::RequestMentionCandidates{chat("room@conf.x"), "Room", true}).value(),
      (models::MentionCandidatesPayload{
          .chat_id = chat("room@conf.x"), .message = "no active XMPP session", .success = false}));
}

// Reduces each candidate to token|kind|subtitle|alias|rank. The label is left out, so these
// comparisons do not check it.
std::vector<std::string> summary(const models::MentionCandidatesPayload& payload) {
  std::vector<std::string> rows;
  for (const auto& c : payload.candidates) {
    rows.push_back(c.token + "|" + c.kind + "|" + c.subtitle + "|" + c.alias + "|" +
                   std::to_string(c.group_rank));
  }
  return rows;
}

TEST(MentionCandidates, GroupsOccupantsContactsAndAbsentOccupantsInThatOrder) {
  const std::string account = "mentions@x";
  seed_room(account);
  exec("INSERT INTO chats (account, id, is_group, room_nick) VALUES ('" + account +
       "', 'room@conf.x', 1, 'me')");
  // The five contacts cover one case each: bob is present under his real JID, carol is the absent
  // occupant, dan's name has spaces around it, member@x is a stored member of the room, and the
  // last is the account itself. Only carol and dan should be offered as contacts.
  exec("INSERT INTO roster (account, jid, name) VALUES ('" + account + "', 'bob@x', 'Bobby'), ('" +
       account + "', 'carol@x', ''), ('" + account + "', 'dan@x', ' Dan '), ('" + account +
       "', 'member@x', 'M'), ('" + account + "', '" + account + "', 'Me')");
  exec("INSERT INTO muc_members (account, room_jid, member_jid) VALUES ('" + account +
       "', 'room@conf.x', 'member@x')");
  // Each call reads the database again, so the row changes made between the checks below take
  // effect.
  const auto payload = [&](std::optional<models::RoomMentionPermissions> permissions) {
    return run_helper(
        helpers::group_mention_candidates_payload(account, chat("room@conf.x"), permissions));
  };
  // The group tokens have negative ranks, from -4 to -1, below those of the occupants.
  const std::vector<std::string> groups = {
      "group:channel|group|Notify everyone||-4", "group:moderators|group|Notify moderators||-3",
      "group:admin|group|Notify admins||-2", "group:member|group|Notify members||-1"};
  // Unlike the occupant list, these are ordered by nick and not by rank: Ümit comes last despite
  // rank 0. Bob's alias is his contact name, found through his real JID.
  const std::vector<std::string> occupants = {
      "Alice|occupant|Participant||3", "bob|occupant|Participant|Bobby|3",
      "me|occupant|Participant||3", "mo|occupant|Member||2", "Ümit|occupant|Owner||0"};
  const std::string absent = "away|occupant|Not in room, may not be notified yet||5";

  // An anonymous room: no contacts; the absent occupant is listed.
  auto expected = groups;
  expected.insert(expected.end(), occupants.begin(), occupants.end());
  // The identity last seen 31 days ago is not offered here either.
  expected.push_back(absent);
  EXPECT_EQ(summary(payload(std::nullopt)), expected);

  // A room that shows real JIDs adds the contacts not in it; the absent occupant is one of them.
  exec(
      "INSERT INTO disco_cache (entity, node, features_json) VALUES ('room@conf.x', '', "
      "'[\"muc_nonanonymous\",\"muc_open\"]')");
  expected = groups;
  expected.insert(expected.end(), occupants.begin(), occupants.end());
  // The token is "jid:", the address, a space and the name. Carol has no name, so the local part
  // stands in; dan's stored name keeps its spaces, hence the double space and the trailing one.
  expected.push_back("jid:carol@x carol|contact|Not currently in chat||4");
  expected.push_back("jid:dan@x  Dan |contact|Not currently in chat||4");
  EXPECT_EQ(summary(payload(std::nullopt)), expected);

  // Stored permissions: a participant may not notify everyone nor the associations.
  models::RoomMentionPermissions moderated{.individual = models::PermLevel::Participants,
                                           .channel = models::PermLevel::Moderators,
                                           .associations = models::PermLevel::Moderators};
  const auto restricted = summary(payload(moderated));
  // Calling front() on an empty vector is undefined, so stop here if nothing came back.
  ASSERT_FALSE(restricted.empty());
  // The own nick 'me' is still a participant, below the required moderator level. With the group
  // tokens gone, Alice comes first.
  EXPECT_EQ(restricted.front(), occupants.front());
  // Raising the own role to moderator meets the same permissions, so the group tokens lead again.
  exec("UPDATE muc_occupants SET role = 'moderator' WHERE account = '" + account +
       "' AND nick = 'me'");
  EXPECT_EQ(summary(payload(moderated)).front(), groups.front());
  // An own nick that is not present: no role, so nothing at all.
  exec("UPDATE chats SET room_nick = 'ghost' WHERE account = '" + account + "'");
  EXPECT_TRUE(payload(moderated).candidates.empty());
}

// ---- Group commands ----

TEST(GroupCommands, WithoutASessionJoinCreateAndInviteFailAndTheRestIsDropped) {
  ConversationHarness harness("nosession@x");
  // The title and the name differ so that the failed join shows which one wins.
  exec(
      "INSERT INTO chats (account, id, is_group, name, room_title, room_nick) VALUES "
      "('nosession@x', 'room@conf.x', 1, 'Name', 'Title', 'me')");
  // The join reads the room's title through the chat state, so it has to be there before the
  // command is posted.
  harness.with_chat_state();
  harness.post(messages::JoinMucRequested{chat("room@conf.x"), ""});
  harness.post(messages::CreateGroupRequested{"Team", "me", {"bob@x"}, "conf.x"});
  harness.post(messages::InviteToGroupRequested{chat("room@conf.x"), {"bob@x"}});
  // These last three find no session link and are dropped, so there is no event to wait for.
  harness.post(messages::RemoveBookmarkRequested{"room@conf.x"});
  harness.post(messages::LeaveChatRequested{chat("room@conf.x"), true});
  harness.post(messages::DisconnectMucRequested{chat("room@conf.x")});
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return harness.events().of<events::GroupInviteFailed>().size() == 1 &&
           harness.events().of<events::MucJoinFailed>().size() == 1;
  }));
  // Lets the remaining events arrive before the create failure is counted and the absence of a
  // removal is checked.
  harness.settle_bus();
  const auto joined = harness.events().of<events::MucJoinFailed>()[0];
  EXPECT_EQ(joined.chat_id, "room@conf.x");
  EXPECT_EQ(joined.name, "Title");
  EXPECT_EQ(joined.message, "XMPP actor unavailable");
  const auto created = harness.events().of<events::GroupCreateFailed>();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].chat_id, "");
  EXPECT_EQ(created[0].name, "Team");
  EXPECT_EQ(created[0].message, "XMPP actor unavailable");
  // The begin event is published even though there is no session to carry the invitation.
  EXPECT_EQ(harness.events().of<events::GroupInviteBegin>().size(), 1u);
  // A room is not reported as removed when the request to leave it could not be sent.
  EXPECT_TRUE(harness.events().of<events::ChatRemoved>().empty());
}

TEST(GroupCommands, SessionAnswersBecomeEventsAndWarnings) {
  struct AnswerCase {
    const char* name;
    bool stopped;
    SimpleResponse simple;
    bool created;
  };
  // The simple answer serves joining, leaving, disconnecting, bookmark removal and inviting, while
  // creating has its own outcome. The stopped case keeps an accepting answer on purpose: it must
  // have no effect, because no request is delivered.
  const AnswerCase cases[] = {
      {"accepted", false, SimpleResponse::ok(), true},
      {"refused", false, SimpleResponse::failure("denied"), false},
      {"refused without text", false, SimpleResponse::failure(""), false},
      {"stopped", true, SimpleResponse::ok(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationHarness harness("answers@x");
    harness.answers().simple = c.simple;
    harness.answers().create_group = {.room_jid = c.created ? "team@conf.x" : "",
                                      .name = "Team",
                                      .message = c.created ? "" : "no service",
                                      .success = c.created};
    harness.answers().invite = {.message = c.simple.message, .success = c.simple.success};
    harness.with_stand_in();
    // Stopped only after it was set up, so the link exists but delivery fails. That takes the
    // mailbox error path instead of the one for an unavailable actor.
    if (c.stopped) harness.stop_stand_in();
    // Capturing starts before the first command, so that no warning is missed.
    base::log::ScopedLogCapture logs;
    harness.post(messages::JoinMucRequested{chat("room@conf.x"), "  "});
    harness.post(messages::CreateGroupRequested{"Team", "me", {"bob@x"}, "conf.x"});
    harness.post(messages::InviteToGroupRequested{chat("room@conf.x"), {"bob@x"}});
    // A one-to-one chat does not go through the session, so its removal is expected in each case,
    // the stopped one included.
    harness.post(messages::LeaveChatRequested{chat("bob@x"), false});
    harness.post(messages::LeaveChatRequested{chat("room@conf.x"), true});
    harness.post(messages::DisconnectMucRequested{chat("room@conf.x")});
    harness.post(messages::RemoveBookmarkRequested{"room@conf.x"});
    ASSERT_TRUE(rt::test_support::eventually([&] {
      // The case decides which outcome comes, so wait for one of either kind from the invitation
      // and from the creation.
      const auto names = harness.event_names();
      const bool invited = std::count(names.begin(), names.end(), "GroupInvited") +
                               std::count(names.begin(), names.end(), "GroupInviteFailed") ==
                           1;
      const bool created = std::count(names.begin(), names.end(), "GroupCreated") +
                               std::count(names.begin(), names.end(), "GroupCreateFailed") ==
                           1;
      return invited && created;
    }));
    if (!c.stopped) {
      for (const char* request : {"JoinMuc room@conf.x ", "LeaveMuc room@conf.x",
                                  "DisconnectMuc room@conf.x", "RemoveBookmark room@conf.x"}) {
        ASSERT_TRUE(harness.script().wait_for(request)) << request;
      }
    }
    harness.settle_bus();
    const auto names = harness.event_names();
    const auto removed = harness.events().of<events::ChatRemoved>();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].chat_id, "bob@x");
    EXPECT_EQ(std::count(names.begin(), names.end(), "GroupInviteBegin"), 1);
    // A stopped session fails the join and the invitation, whatever answer was prepared.
    const bool ok = c.simple.success && !c.stopped;
    EXPECT_EQ(harness.events().of<events::MucJoinFailed>().size(), ok ? 0u : 1u);
    EXPECT_EQ(harness.events().of<events::GroupInvited>().size(), ok ? 1u : 0u);
    EXPECT_EQ(harness.events().of<events::GroupCreated>().size(), c.created ? 1u : 0u);
    if (std::string(c.name) == "refused") {
      // Leaving, disconnecting and removing a bookmark publish no event on failure, so their
      // warnings may still be on the way and are polled for. The join, invite and create warnings
      // are written before their events, so they are checked directly afterwards.
      ASSERT_TRUE(rt::test_support::eventually([&] {
        return logs.contains(base::log::Level::Warn, kTarget,
                             "MUC disconnect failed: room=room@conf.x error=denied") &&
               logs.contains(base::log::Level::Warn, kTarget,
                             "bookmark_remove failed: jid=room@conf.x error=denied") &&
               logs.contains(base::log::Level::Warn, kTarget,
                             "MUC leave failed: room=room@conf.x error=denied");
      }));
      EXPECT_TRUE(logs.contains(base::log::Level::Warn, kTarget,
                                "embedded XMPP MUC join failed: room=room@conf.x error=denied"));
      EXPECT_TRUE(logs.contains(base::log::Level::Warn, kTarget,
                                "invite to group 'room@conf.x' failed: denied"));
      EXPECT_TRUE(
          logs.contains(base::log::Level::Warn, kTarget, "create group 'Team' failed: no service"));
    }
    // The join failure was still counted as an event above; only its log line is left out when the
    // session gives no reason.
    if (std::string(c.name) == "refused without text") {
      EXPECT_FALSE(logs.contains("embedded XMPP MUC join failed"));
    }
    // For a failed delivery the creation reports the mailbox error itself, the same text in the
    // log and in the event.
    if (c.stopped) {
      EXPECT_TRUE(
          logs.contains(base::log::Level::Warn, kTarget,
                        "create group 'Team' mailbox error: " + std::string(rt::kMailboxClosed)));
      EXPECT_EQ(harness.events().of<events::GroupCreateFailed>()[0].message,
                std::string(rt::kMailboxClosed));
    }
  }
}

TEST(GroupCommands, ABlankJoinNicknameFallsBackToTheStoredOne) {
  ConversationHarness harness("nicks@x");
  exec(
      "INSERT INTO chats (account, id, is_group, room_nick) VALUES "
      "('nicks@x', 'stored@conf.x', 1, 'mine')");
  harness.with_stand_in();
  harness.with_chat_state();
  // Three cases: whitespace with a stored nickname uses 'mine', an empty one in a room with no
  // stored row stays empty, and a given nickname wins over the stored one.
  harness.post(messages::JoinMucRequested{chat("stored@conf.x"), " \t"});
  harness.post(messages::JoinMucRequested{chat("other@conf.x"), ""});
  harness.post(messages::JoinMucRequested{chat("stored@conf.x"), "given"});
  // The script line is the room followed by the nickname, so the second one ends right after the
  // space.
  ASSERT_TRUE(harness.script().wait_for("JoinMuc stored@conf.x mine"));
  ASSERT_TRUE(harness.script().wait_for("JoinMuc other@conf.x "));
  ASSERT_TRUE(harness.script().wait_for("JoinMuc stored@conf.x given"));
}

}  // namespace groups_test
}  // namespace
