/*
 * Runs inbound outcomes through a real session actor, pipeline and database, and checks what they
 * leave behind: rows, events, log lines and requests to other handlers. A test usually seeds rows
 * with SQL, fills an outcome, hands it over through the fixture, and then waits, because the work
 * is spawned detached and goes on after the hand-over returns. Rooms and requests use a second
 * fixture, whose recorder actor answers the executor's messages and notes them in a list shared
 * with the test under a mutex. The database is shared by the tests, so rows are kept apart by
 * account, and triggers that force a write to fail are dropped again within the test that creates
 * them.
 */
#include "tessarin_session/actor/inbound_families.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/muc_autojoin.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace inbound_families_test {

namespace events = tessarin_proto::events;
namespace engine = tessarin_proto::engine::inbound;
using tessarin_core::connection::ConnectedSession;
using tessarin_data::db::roster::RosterItem;
using test_support::exec;
using test_support::query_texts;
using test_support::SessionHarness;
using xmpp::roster::Subscription;
using State = tessarin_core::connection::ConnectionState;

// A session on the real pipeline and database; each test connects under its own account (the
// database is the binary's), or under none.
class FamiliesTest : public ::testing::Test {
 protected:
  // Needed before any outcome that should write: the executor takes the account from the session's
  // connected state. A test that skips this call runs with no account at all. The lambda copies
  // the name, so the actor holds its own string.
  void connect(std::string own) {
    own_ = std::move(own);
    session_.on_actor([own = own_](XmppActor& actor) {
      actor.set_state(State{State::Connected{ConnectedSession{
          .bare_jid = own, .full_jid = own + "/phone", .sm_stream_id = "s1", .sm = true}}});
    });
  }

  // Hands the outcome to the database phase and the executor, as a routed stanza would.
  void execute(engine::InboundOutcome outcome) {
    // The outcome is captured by reference and moved from on the actor, which relies on on_actor
    // finishing the lambda before it returns. Only the start is waited for: the spawned work may
    // still be running when execute() returns, so callers wait for a row, an event or a log line.
    session_.on_actor([&](XmppActor& actor) {
      rt::spawn_detached(session_.executor(), inbound::execute_inbound(actor, std::move(outcome)));
    });
  }

  // Rows come back as one string joined with '|', so two rows a@y and c@y read "a@y|c@y". Queries
  // that can give several rows need an ORDER BY to compare reliably.
  std::string q(const std::string& sql) { return query_texts(sql); }
  // Polls until the whole result equals the expected text, so extra rows keep it waiting just as
  // missing ones do.
  bool wait_until(const std::string& sql, const std::string& expected) {
    return rt::test_support::eventually([&] { return q(sql) == expected; });
  }
  // Waits for at least this many events of type P, counted since the session began and not since
  // the last call. It does not notice surplus events; tests that care compare the full list
  // afterwards.
  template <class P>
  bool wait_for(std::size_t count) {
    return session_.wait_for_events(
        [&](const test_support::EventRecord& r) { return r.of<P>().size() >= count; });
  }
  // Keeps the order in which the events were recorded. Tests sort the result where that order is
  // not part of what they check.
  template <class P, class F>
  std::vector<std::string> texts_of(F field) {
    std::vector<std::string> out;
    for (const P& p : session_.events().of<P>()) out.push_back(field(p));
    return out;
  }

  std::string own_;
  // Built with the real inbound pipeline, so outcomes pass through the database phase as well as
  // the executor.
  SessionHarness session_{{}, std::make_shared<InboundPipeline>()};
};

// Subscription::Both stands for an ordinary contact; a push with Subscription::Remove is a
// deletion, for which the name does not matter.
RosterItem contact(std::string jid, std::string name, Subscription sub = Subscription::Both) {
  return RosterItem{.jid = std::move(jid), .name = std::move(name), .subscription = sub};
}

// Covers both ways a roster arrives: a full replacement, which announces only names that differ
// from the stored ones, and single pushes, which are applied in order and stop at the first write
// that fails.
TEST_F(FamiliesTest, RosterReplacementPushesAndVersion) {
  connect("roster@x.example");
  // The stored names are what the replacement is compared with: Ann stays the same, Bob becomes
  // Bobby.
  exec(
      "INSERT INTO roster (account, jid, name) VALUES ('roster@x.example', 'ann@y', 'Ann'),"
      " ('roster@x.example', 'bob@y', 'Bob')");
  engine::InboundOutcome whole;
  whole.roster_replace =
      std::vector<RosterItem>{contact("ann@y", "Ann"), contact("bob@y", "Bobby")};
  whole.roster_version = "v1";
  execute(std::move(whole));
  ASSERT_TRUE(
      wait_until("SELECT version FROM roster_versions WHERE account = 'roster@x.example'", "v1"));
  // Only the renamed contact is announced (after the version is stored).
  ASSERT_TRUE(wait_for<events::ContactNameUpdated>(1));
  EXPECT_EQ(
      (texts_of<events::ContactNameUpdated>([](const auto& e) { return e.jid + "=" + e.name; })),
      (std::vector<std::string>{"bob@y=Bobby"}));

  // Pushes: unchanged names are announced too; a removal deletes and says nothing. The third
  // push cannot be written: the fourth and the version are skipped.
  exec(
      "CREATE TRIGGER refuse_roster_push BEFORE INSERT ON roster WHEN NEW.jid = 'bad@y'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The capture has to exist before the outcome is executed, or the failure line could be logged
  // before anyone listens.
  base::log::ScopedLogCapture log;
  engine::InboundOutcome pushes;
  // Traced in order: ann@y is written and announced, bob@y is deleted silently, bad@y hits the
  // trigger, and cid@y is never tried.
  pushes.roster_updates = {contact("ann@y", "Ann"), contact("bob@y", "", Subscription::Remove),
                           contact("bad@y", "B"), contact("cid@y", "C")};
  // Version v2 must not be stored after a partial run: a stored version says that everything up to
  // it has been applied. v1 therefore stays.
  pushes.roster_version = "v2";
  execute(std::move(pushes));
  // The failure line is the signal to wait for, since the skipped push and the skipped version
  // leave no trace of their own.
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return log.contains("apply_roster_push failed: "); }));
  // The trigger matches on the JID alone and the database outlives this test, so leaving it would
  // refuse bad@y for other accounts too.
  exec("DROP TRIGGER refuse_roster_push");
  ASSERT_TRUE(wait_for<events::ContactNameUpdated>(2));
  // Only ann@y is left: bob@y was removed, bad@y refused and cid@y skipped.
  EXPECT_EQ(q("SELECT jid FROM roster WHERE account = 'roster@x.example' ORDER BY jid"), "ann@y");
  EXPECT_EQ(q("SELECT version FROM roster_versions WHERE account = 'roster@x.example'"), "v1");
  // The list covers the whole session: bob@y comes from the replacement, ann@y from the first
  // push. Neither the removal nor the refused push adds an entry.
  EXPECT_EQ(
      (texts_of<events::ContactNameUpdated>([](const auto& e) { return e.jid + "=" + e.name; })),
      (std::vector<std::string>{"bob@y=Bobby", "ann@y=Ann"}));
}

// Unlike roster pushes, a block list carries on past a failed entry: each JID is announced if its
// own write succeeded. An unblock without JIDs clears the account's whole list.
TEST_F(FamiliesTest, EachBlockedJidDecidesItsOwnEvent) {
  connect("block@x.example");
  exec(
      "CREATE TRIGGER refuse_block_bad BEFORE INSERT ON blocked_jids WHEN NEW.jid = 'bad@y'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A row of another account, to show that clearing the list stays within the session's own
  // account.
  exec("INSERT INTO blocked_jids (account, jid) VALUES ('other@x.example', 'keep@y')");
  engine::InboundOutcome block;
  // The refused JID stands in the middle, so c@y proves that the entries after a failure are still
  // handled.
  block.blocking_updates.push_back(engine::BlockingUpdate{
      .kind = engine::BlockingUpdate::Kind::Block, .jids = {"a@y", "bad@y", "c@y"}});
  execute(std::move(block));
  ASSERT_TRUE(wait_for<events::ContactBlocked>(2));
  // Dropped only once both events are in, so the refusal is in force while the block update is
  // being worked through.
  exec("DROP TRIGGER refuse_block_bad");
  EXPECT_EQ((texts_of<events::ContactBlocked>([](const auto& e) { return e.jid; })),
            (std::vector<std::string>{"a@y", "c@y"}));
  EXPECT_EQ(q("SELECT jid FROM blocked_jids WHERE account = 'block@x.example' ORDER BY jid"),
            "a@y|c@y");

  engine::InboundOutcome unblock;
  // Two updates in one outcome: the first names a@y, the second names nobody and so means
  // everyone.
  unblock.blocking_updates.push_back(
      engine::BlockingUpdate{.kind = engine::BlockingUpdate::Kind::Unblock, .jids = {"a@y"}});
  unblock.blocking_updates.push_back(
      engine::BlockingUpdate{.kind = engine::BlockingUpdate::Kind::Unblock});
  execute(std::move(unblock));
  ASSERT_TRUE(wait_for<events::ContactUnblocked>(2));
  // c@y was never named in an unblock; it is the empty update that removes it.
  EXPECT_EQ(q("SELECT count(*) FROM blocked_jids WHERE account = 'block@x.example'"), "0");
  EXPECT_EQ(q("SELECT jid FROM blocked_jids WHERE account = 'other@x.example'"), "keep@y");
  std::vector<std::string> unblocked =
      texts_of<events::ContactUnblocked>([](const auto& e) { return e.jid; });
  // The order of the two unblock events is not part of the check. After sorting, the empty JID,
  // which announces that the whole list was cleared, comes first.
  std::ranges::sort(unblocked);
  EXPECT_EQ(unblocked, (std::vector<std::string>{"", "a@y"}));
}

// A stop marks the stored message only if chat, sender and session id belong together, and both an
// update and a stop reach the interface as events. Languages are stored per contact, even when the
// list is empty.
TEST_F(FamiliesTest, LiveLocationsAndVcardLanguages) {
  connect("where@x.example");
  // Both messages in the chat with bob@y carry session id s1, but one was sent by eve@y. Matching
  // by session id alone would stop the wrong one as well.
  exec(
      "INSERT INTO messages (account, uid, chat_id, ts, sender, media_meta) VALUES"
      " ('where@x.example', 'forged', 'bob@y', 1, 'eve@y', '{\"live_location\":{\"session_id\":"
      "\"s1\"}}'), ('where@x.example', 'shared', 'bob@y', 2, 'bob@y',"
      " '{\"live_location\":{\"session_id\":\"s1\"}}')");
  engine::InboundOutcome outcome;
  outcome.live_location_updates.push_back(
      engine::LiveLocationUpdateRef{.kind = engine::LiveLocationUpdateRef::Update{1.5, 2.5},
                                    .chat_id = "bob@y",
                                    .sender = "bob@y",
                                    .session_id = "s1"});
  // The same share is updated and stopped within one outcome, so the order of the two events can
  // be checked below.
  outcome.live_location_updates.push_back(
      engine::LiveLocationUpdateRef{.kind = engine::LiveLocationUpdateRef::Stop{},
                                    .chat_id = "bob@y",
                                    .sender = "bob@y",
                                    .session_id = "s1"});
  // Three cases: a normal list, an entry without a contact, which is dropped, and a contact
  // without languages, which is still recorded as looked up.
  outcome.vcard_langs = {{.contact = "bob@y", .langs = {"de", "fr"}},
                         {.contact = "", .langs = {"it"}},
                         {.contact = "cid@y", .langs = {}}};
  execute(std::move(outcome));
  // SQLite's json_extract returns a JSON true as 1.
  ASSERT_TRUE(
      wait_until("SELECT json_extract(media_meta, '$.live_location.stopped') FROM messages"
                 " WHERE account = 'where@x.example' AND uid = 'shared'",
                 "1"));
  // The text is compared whole, so any rewrite of the other sender's message would show, not just
  // a stopped mark.
  EXPECT_EQ(q("SELECT media_meta FROM messages WHERE account = 'where@x.example' AND uid = "
              "'forged'"),
            "{\"live_location\":{\"session_id\":\"s1\"}}");
  // The languages are joined with a comma, and the comparison with 0 yields 1 when a fetch time
  // was set. cid@y has empty text and yet a time, which tells "none" from "never asked".
  ASSERT_TRUE(
      wait_until("SELECT jid || '=' || vcard_langs || ':' || (vcard_fetched_at > 0) FROM"
                 " contact_language WHERE account = 'where@x.example' ORDER BY jid",
                 "bob@y=de,fr:1|cid@y=:1"));
  // Both kinds use the same event type: an update carries a position, a stop carries none.
  const auto updates = session_.events().of<events::LiveLocationUpdated>();
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_TRUE(updates[0].position.has_value());
  EXPECT_EQ(updates[0].position->latitude, 1.5);
  EXPECT_FALSE(updates[1].position.has_value());
}

// Stands in for the session's room flows: records what the executor asks of them and answers
// discovery with the features given.
class RoomRequestRecorder : public rt::Actor<RoomRequestRecorder> {
 public:
  // Shared by the recorder, which writes from its handlers, and the test, which reads from its own
  // thread. Every access on either side takes the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> drains;
    std::vector<std::string> discoveries;
    std::vector<std::string> requests;
  };
  RoomRequestRecorder(std::shared_ptr<Seen> seen, std::vector<std::string> features)
      : seen_(std::move(seen)), features_(std::move(features)) {}
  void handle(messages::DrainMucAvatarQueue m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->drains.push_back(m.account);
  }
  tessarin_core::controller::SimpleResponse handle(messages::JoinMuc m, Context&) {
    std::lock_guard lock(seen_->mutex);
    for (auto& [room, nick] : m.rooms) seen_->requests.push_back("join " + room + "/" + nick);
    return {};
  }
  void handle(messages::EnqueueMucRangeSync m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->requests.push_back("range sync " + m.reason);
  }
  // A missing nick is written as "-", so it can be told from an empty one.
  void handle(messages::SubscriptionRequest m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->requests.push_back("subscription " + m.jid + " " + m.nick.value_or("-"));
  }
  void handle(messages::ReplyToPresenceProbes m, Context&) {
    std::lock_guard lock(seen_->mutex);
    for (auto& jid : m.jids) seen_->requests.push_back("probe " + jid);
  }
  void handle(messages::PersistOmemoDevicelists m, Context&) {
    std::lock_guard lock(seen_->mutex);
    for (auto& list : m.lists) seen_->requests.push_back("devices " + list.contact);
  }
  void handle(messages::ApplyContactLocations m, Context&) {
    std::lock_guard lock(seen_->mutex);
    for (auto& location : m.locations) seen_->requests.push_back("location " + location.contact);
  }
  void handle(messages::AnswerSsn m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->requests.push_back("ssn offer " + m.received.sender.str());
  }
  // Every contact's vCard photo is these bytes.
  base::Result<std::optional<messages::VcardPhoto>> handle(messages::FetchVcardPhoto m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->requests.push_back("vcard " + m.jid);
    // The same five bytes are hashed in the contact photo test; changing them here without
    // changing them there would make the good photo fail its hash check.
    return messages::VcardPhoto{.mime = "image/png", .bytes = {0x89, 'P', 'N', 'G', 1}};
  }
  // Gives the same features for any JID, so a test chooses the answer through the constructor. The
  // JID is noted first, which lets a test count how often discovery was really asked.
  messages::DiscoInfo::Reply handle(messages::DiscoInfo m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->discoveries.push_back(m.jid);
    return xmpp::xep::disco::DiscoInfo{.features = features_};
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::vector<std::string> features_;
};

// Adds a fixed account with one connected room, one pending room, one room known only by its nick,
// and a recorder for the room requests.
class OccupantFamiliesTest : public FamiliesTest {
 protected:
  // Cleans the tables before connecting and seeding, so rows left by an earlier test under this
  // account cannot satisfy or spoil a check.
  OccupantFamiliesTest() {
    // The tests share the account: each starts from none of its rows.
    const std::string tables =
        q("SELECT DISTINCT m.name FROM sqlite_master m, pragma_table_info(m.name) p"
          " WHERE m.type = 'table' AND p.name = 'account'");
    // Walks the '|'-joined table names. With "chats|messages" the first pass takes "chats" and
    // leaves "messages"; the second finds no bar, takes the remainder and empties the view, which
    // ends the loop. The view points into `tables`, which has to outlive it.
    for (std::string_view rest = tables; !rest.empty();) {
      const auto bar = rest.find('|');
      exec("DELETE FROM \"" + std::string(rest.substr(0, bar)) +
           "\" WHERE account = 'occ@x.example'");
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    connect("occ@x.example");
    // The one feature given here is not the occupant id feature, so a room whose features have to
    // be discovered counts as not announcing occupant ids.
    auto recorder = rt::start<RoomRequestRecorder>(session_.executor(), seen_,
                                                   std::vector<std::string>{"muc_open"});
    // Only the avatar drain and discovery are connected for every test; a test that expects other
    // requests sets those recipients itself.
    session_.on_actor([recorder](XmppActor& actor) {
      actor.inbound_recipients.drain_muc_avatars =
          recorder.recipient<messages::DrainMucAvatarQueue>();
      actor.inbound_recipients.disco_info = recorder.recipient<messages::DiscoInfo>();
      actor.muc.set_room_nick("room@muc.y", "me");
      actor.muc.set_room_nick("quiet@muc.y", "me");
      actor.muc.set_room_nick("pending@muc.y", "Me");
    });
    exec(
        "INSERT INTO chats (account, id, is_group, muc_connected, room_join_pending, room_nick)"
        " VALUES ('occ@x.example', 'room@muc.y', 1, 1, 0, 'me'),"
        " ('occ@x.example', 'pending@muc.y', 1, 0, 1, 'Me')");
  }
  // Fills in an ordinary participant and member; tests then set only the field that matters to
  // them, such as the real JID, the photo or the new nick.
  static engine::OccupantRef occupant(std::string room, std::string nick, bool available) {
    return engine::OccupantRef{.room_jid = std::move(room),
                               .nick = std::move(nick),
                               .available = available,
                               .role = events::MucRole::Participant,
                               .affiliation = events::MucAffiliation::Member};
  }
  std::shared_ptr<RoomRequestRecorder::Seen> seen_ = std::make_shared<RoomRequestRecorder::Seen>();
};

// One outcome mixes arrivals, a departure, an own nick change and two own joins over several
// rooms, and the checks follow each of them into its table, its event or its request.
TEST_F(OccupantFamiliesTest, PresencesAreStoredPerRoomAndOwnOnesRecognisedByNick) {
  // carl and me are stored beforehand so that their unavailable presences have rows to remove.
  exec(
      "INSERT INTO muc_occupants (account, room_jid, nick) VALUES ('occ@x.example',"
      " 'room@muc.y', 'carl'), ('occ@x.example', 'room@muc.y', 'me')");
  // Gives bob an old photo, so that his empty photo state has something to clear.
  exec(
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('occ@x.example',"
      " 'room@muc.y/bob', 'old')");
  engine::InboundOutcome outcome;
  auto ann = occupant("room@muc.y", "ann", true);
  ann.real_jid = "ann@y";
  ann.avatar = engine::VcardPhotoState{.kind = engine::VcardPhotoState::Kind::Hash, .hash = "h1"};
  auto bob = occupant("room@muc.y", "bob", true);
  // bob's real JID is the session's own account. He is still an occupant of the room, but gets no
  // row among its members.
  bob.real_jid = "occ@x.example";
  bob.avatar = engine::VcardPhotoState{.kind = engine::VcardPhotoState::Kind::NoPhoto};
  auto gone = occupant("room@muc.y", "carl", false);
  gone.avatar = engine::VcardPhotoState{.kind = engine::VcardPhotoState::Kind::NoPhoto};
  // An unavailable presence with a new nick is a rename, not a departure: the row moves from me to
  // me2, and the room's stored nick follows since it is the user's own.
  auto renamed = occupant("room@muc.y", "me", false);
  renamed.new_nick = "me2";
  // Own presences without the self mark: a pending join ends before the database phase, a
  // room neither connected nor pending is joined by the executor.
  auto pending = occupant("pending@muc.y", "me ", true);
  // The nick comparison ignores case and the trailing space: "ME" matches the stored "me", and "me
  // " above matches "Me".
  auto quiet = occupant("quiet@muc.y", "ME", true);
  outcome.occupants = {ann, bob, gone, renamed, pending, quiet};
  outcome.occupant_identifiers = {
      {.room_jid = "room@muc.y", .nick = "ann", .occupant_id = "o-ann"},
      {.room_jid = "room@muc.y", .nick = "bob", .occupant_id = "o-bob"},
      {.room_jid = "cached@muc.y", .nick = "dan", .occupant_id = "o-dan", .real_jid = "dan@y"}};
  exec(
      "INSERT OR REPLACE INTO disco_cache (entity, node, features_json) VALUES"
      " ('cached@muc.y', '', '[\"urn:xmpp:occupant-id:0\"]')");
  execute(std::move(outcome));
  ASSERT_TRUE(wait_for<events::MucOccupantsChanged>(1));
  ASSERT_TRUE(
      wait_until("SELECT nick FROM muc_occupants WHERE account = 'occ@x.example' AND"
                 " room_jid = 'room@muc.y' ORDER BY nick",
                 "ann|bob|me2"));
  const auto changed = session_.events().of<events::MucOccupantsChanged>();
  ASSERT_EQ(changed.size(), 1u);  // the connected room only
  std::vector<std::string> entries;
  for (const auto& c : changed[0].changes) entries.push_back(c.nick + (c.present ? "+" : "-"));
  // The rename counts as two changes, me leaving and me2 arriving, in the order of the presences.
  EXPECT_EQ(entries, (std::vector<std::string>{"ann+", "bob+", "carl-", "me-", "me2+"}));
  EXPECT_TRUE(
      wait_until("SELECT room_nick FROM chats WHERE account = 'occ@x.example' AND"
                 " id = 'room@muc.y'",
                 "me2"));
  // The nick is kept in the chat row and in the actor's memory; both must move, or later own
  // presences would be compared with the old nick.
  EXPECT_EQ(session_.on_actor([](XmppActor& a) { return a.muc.room_nick_cloned("room@muc.y"); }),
            "me2");
  EXPECT_EQ((texts_of<events::MucNickChanged>([](const auto& e) { return e.chat_id; })),
            (std::vector<std::string>{"room@muc.y"}));
  // The own account is no member; an unavailable presence's photo starts nothing.
  EXPECT_TRUE(
      wait_until("SELECT member_jid FROM muc_members WHERE account = 'occ@x.example'", "ann@y"));
  EXPECT_TRUE(
      wait_until("SELECT occupant_jid || ' ' || hash FROM muc_avatar_fetch_queue WHERE"
                 " account = 'occ@x.example'",
                 "room@muc.y/ann h1"));
  // Only bob's cleared photo is announced. ann's new hash is merely queued for fetching at this
  // point, and carl's presence is unavailable.
  ASSERT_TRUE(wait_for<events::SenderPhotoUpdated>(1));
  const auto photos = session_.events().of<events::SenderPhotoUpdated>();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].update.jid, "bob");
  EXPECT_EQ(photos[0].update.muc_jid, "room@muc.y");
  // Zero also shows that ann's hash is not linked to her before an image has been stored for it.
  EXPECT_EQ(q("SELECT count(*) FROM entity_avatar WHERE account = 'occ@x.example'"), "0");
  // Own presences recognised by nick: the pending room is recorded as joined by the phase.
  EXPECT_EQ(q("SELECT muc_connected FROM chats WHERE account = 'occ@x.example' AND"
              " id = 'pending@muc.y'"),
            "1");
  std::vector<std::string> joined =
      texts_of<events::MucJoined>([](const auto& e) { return e.chat_id; });
  EXPECT_EQ(joined, (std::vector<std::string>{"pending@muc.y", "quiet@muc.y"}));
  // Occupant ids only where the room announces them: the cache answers for one room, one
  // discovery for the other, which does not.
  ASSERT_TRUE(
      wait_until("SELECT occupant_id || ' ' || nicks_json || ' ' || real_jid FROM"
                 " muc_occupant_identifiers WHERE account = 'occ@x.example'",
                 "o-dan [\"dan\"] dan@y"));
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(seen_->mutex);
    return !seen_->drains.empty();
  }));
  // Taken only after the last polling wait: the polls lock the same mutex, which is not recursive,
  // so holding it earlier would deadlock.
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->discoveries, (std::vector<std::string>{"room@muc.y"}));
  EXPECT_EQ(seen_->drains, (std::vector<std::string>{"occ@x.example"}));
}

// An image is linked to a contact only if its bytes hash to the advertised id, or if an image with
// that id is already stored.
TEST_F(FamiliesTest, AvatarsAreStoredOnlyUnderTheirOwnHash) {
  connect("face@x.example");
  namespace avatar_db = tessarin_data::db::avatar;
  // The first eight bytes are the PNG signature, from which a type can be worked out when the
  // outcome gives none.
  const std::vector<unsigned char> image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  const std::vector<unsigned char> other = {'G', 'I', 'F', '8', '9', 'a', 7};
  const std::string hash = avatar_db::avatar_hex(image);
  const std::string other_hash = avatar_db::avatar_hex(other);
  // The hex text spells the same seven bytes as `other`, so the stored row really belongs under
  // the hash computed from them.
  exec("INSERT INTO avatars (hash, mime, data) VALUES ('" + other_hash + "', 'image/gif', x'" +
       "474946383961" + "07')");
  exec("INSERT INTO entity_avatar (account, jid, hash) VALUES ('face@x.example', 'gone@y', 'h')");
  engine::InboundOutcome outcome;
  // Bytes that are not the advertised image.
  outcome.avatars.push_back(
      engine::AvatarRef{.contact = "mallory@y", .avatar_id = other_hash, .data = image});
  // The image itself, without a type.
  outcome.avatars.push_back(
      engine::AvatarRef{.contact = "ann@y", .avatar_id = hash, .data = image});
  // An image another contact shows already: no fetch.
  outcome.avatars.push_back(engine::AvatarRef{.contact = "bob@y", .avatar_id = other_hash});
  // Neither stored nor fetchable.
  outcome.avatars.push_back(engine::AvatarRef{.contact = "cid@y", .avatar_id = "feed"});
  outcome.avatar_removals = {"gone@y"};
  execute(std::move(outcome));
  // Three of the five entries are announced: ann@y, bob@y and the removal of gone@y. mallory@y and
  // cid@y produce no event.
  ASSERT_TRUE(wait_for<events::SenderPhotoUpdated>(3));
  ASSERT_TRUE(
      wait_until("SELECT jid || '=' || hash FROM entity_avatar WHERE account ="
                 " 'face@x.example' ORDER BY jid",
                 "ann@y=" + hash + "|bob@y=" + other_hash));
  // No type was advertised, so this one was derived from the bytes.
  EXPECT_EQ(q("SELECT mime FROM avatars WHERE hash = '" + hash + "'"), "image/png");
  // mallory@y sent other bytes under this id; the stored image must not be overwritten by them,
  // since bob@y is shown it.
  EXPECT_EQ(q("SELECT hex(data) FROM avatars WHERE hash = '" + other_hash + "'"), "47494638396107");
  std::vector<std::string> photos;
  for (const auto& e : session_.events().of<events::SenderPhotoUpdated>()) {
    // An empty photo in the event tells the interface to drop the picture, so a removal and a new
    // picture share one event type.
    photos.push_back(e.update.jid + (e.update.photo.empty() ? " none" : " file"));
  }
  std::ranges::sort(photos);
  EXPECT_EQ(photos, (std::vector<std::string>{"ann@y file", "bob@y file", "gone@y none"}));
}

// Each family that needs another handler is passed on as one message, while an invitation and an
// attention request become notices for the user with no row in the message table.
TEST_F(OccupantFamiliesTest, RequestsReachTheirHandlersAndNoticesAreShownNotStored) {
  session_.on_actor([&](XmppActor& actor) {
    // A second recorder writing to the same shared lists; the fixture's own recorder stays
    // connected for drains and discovery.
    auto recorder =
        rt::start<RoomRequestRecorder>(session_.executor(), seen_, std::vector<std::string>{});
    actor.inbound_recipients.join_muc = recorder.recipient<messages::JoinMuc>();
    actor.inbound_recipients.subscription_request =
        recorder.recipient<messages::SubscriptionRequest>();
    actor.inbound_recipients.presence_probes =
        recorder.recipient<messages::ReplyToPresenceProbes>();
    actor.inbound_recipients.ssn_offer = recorder.recipient<messages::AnswerSsn>();
    actor.inbound_recipients.omemo_devicelists =
        recorder.recipient<messages::PersistOmemoDevicelists>();
    actor.inbound_recipients.contact_locations =
        recorder.recipient<messages::ApplyContactLocations>();
    actor.self_addr = session_.address();
  });
  // The setting belongs to the process, not to this session, so it is switched off again below to
  // leave other tests unaffected.
  tessarin_core::settings::set_attention_enabled(true);
  engine::InboundOutcome outcome;
  outcome.events.emplace_back(events::SubscriptionRequested{.jid = "new@y", .nick = "N"});
  outcome.presence_probes = {"p@y"};
  // Only the first change leads to a rejoin. The second room has no known nick, so it is just
  // logged, and the third change does not make the room non-anonymous.
  outcome.muc_config_changes = {{.room_jid = "room@muc.y", .non_anonymous = true},
                                {.room_jid = "unknown@muc.y", .non_anonymous = true},
                                {.room_jid = "room@muc.y", .non_anonymous = false}};
  outcome.attentions = {{.chat_id = "bob@y", .sender = "bob@y", .sender_name = "Bob"}};
  outcome.direct_invites = {
      {.room = xmpp::BareJid::parse("club@muc.y").value(), .inviter = "bob@y", .reason = "come"}};
  outcome.ssn_received = {{.sender = xmpp::Jid::parse("bob@y/pc").value(),
                           .stanza = {xmpp::xep::ssn::SsnStanza::Request{}}}};
  outcome.omemo_devicelists = {{.contact = "bob@y"}};
  outcome.contact_locations = {
      {.contact = "bob@y", .payload = {engine::ContactLocationPayload::Empty{}}}};
  base::log::ScopedLogCapture log;
  execute(std::move(outcome));
  ASSERT_TRUE(wait_for<events::NotificationMessage>(1));
  tessarin_core::settings::set_attention_enabled(false);
  const auto notices = session_.events().of<events::NotificationMessage>();
  // The reason is appended in parentheses, the chat is the room invited to, and the sender's name
  // is the local part of bob@y.
  EXPECT_EQ(notices[0].message.text, "You were invited to join club@muc.y (come)");
  EXPECT_EQ(notices[0].message.chat_id.str(), "club@muc.y");
  EXPECT_EQ(notices[0].message.sender_name, "bob");
  EXPECT_EQ(q("SELECT count(*) FROM messages WHERE chat_id = 'club@muc.y'"), "0");
  EXPECT_EQ((texts_of<events::AttentionRequested>([](const auto& e) { return e.chat_id; })),
            (std::vector<std::string>{"bob@y"}));
  // The request is taken out of the outcome's events for its handler, so it must not appear a
  // second time as a plain event.
  EXPECT_TRUE(session_.events().of<events::SubscriptionRequested>().empty());
  EXPECT_TRUE(
      log.contains("MUC unknown@muc.y now non-anonymous but no known nick/addr; cannot rejoin"));
  // Six is the full number expected: one request for each of the six families that have a handler
  // here.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(seen_->mutex);
    return seen_->requests.size() >= 6;
  }));
  std::lock_guard lock(seen_->mutex);
  std::vector<std::string> requests = seen_->requests;
  std::ranges::sort(requests);
  EXPECT_EQ(requests,
            (std::vector<std::string>{"devices bob@y", "join room@muc.y/me", "location bob@y",
                                      "probe p@y", "ssn offer bob@y/pc", "subscription new@y N"}));
}

// Rooms the automatic join phase awaits are resolved by the join events of rooms without a join
// flow; a room found joined that was not connected is marked so, once.
TEST_F(OccupantFamiliesTest, JoinEventsResolveTheAutojoinPhaseUnlessAFlowDecides) {
  session_.on_actor([&](XmppActor& actor) {
    auto recorder =
        rt::start<RoomRequestRecorder>(session_.executor(), seen_, std::vector<std::string>{});
    actor.inbound_recipients.range_sync = recorder.recipient<messages::EnqueueMucRangeSync>();
    actor.muc.open_autojoin_sync();
    actor.muc.await_autojoin_room("a@muc.y");
    actor.muc.await_autojoin_room("b@muc.y");
    actor.muc.await_autojoin_room("flow@muc.y");
    actor.muc.add_pending_flow("flow@muc.y");
  });
  // One step of the sequence: the event sent, and the state expected once it has been handled.
  struct JoinCase {
    std::string room;
    bool joined;  // else failed
    std::vector<std::string> awaited_after;
    bool connected_announced;
    bool phase_ended;
  };
  // The steps run in order on one session, so each expected list builds on the steps before it;
  // reordering them means recalculating the lists.
  const JoinCase kCases[] = {
      // The flow in flight decides its room either way.
      {"flow@muc.y", false, {"a@muc.y", "b@muc.y", "flow@muc.y"}, false, false},
      {"flow@muc.y", true, {"a@muc.y", "b@muc.y", "flow@muc.y"}, false, false},
      // Already connected: nothing to mark.
      {"room@muc.y", true, {"a@muc.y", "b@muc.y", "flow@muc.y"}, false, false},
      {"a@muc.y", false, {"b@muc.y", "flow@muc.y"}, false, false},
      {"b@muc.y", true, {"flow@muc.y"}, true, false},
      // Not awaited, not connected: announced connected, the phase left alone.
      {"c@muc.y", true, {"flow@muc.y"}, true, false},
  };
  std::size_t outcomes = 0;
  for (const JoinCase& c : kCases) {
    SCOPED_TRACE(c.room + (c.joined ? " joined" : " failed"));
    // Events add up over the steps, so the number before each step is needed to see whether this
    // one announced a connection.
    const std::size_t connected_before =
        texts_of<events::MucConnectionChanged>([](const auto& e) { return e.chat_id; }).size();
    engine::InboundOutcome outcome;
    if (c.joined) {
      outcome.events.emplace_back(events::MucJoined{.chat_id = c.room, .name = c.room});
    } else {
      outcome.events.emplace_back(events::MucJoinFailed{.chat_id = c.room, .name = c.room});
    }
    execute(std::move(outcome));
    ++outcomes;
    // The outcome's own event comes after what its execution announced.
    ASSERT_TRUE(session_.wait_for_events([&](const test_support::EventRecord& r) {
      return r.of<events::MucJoined>().size() + r.of<events::MucJoinFailed>().size() >= outcomes;
    }));
    std::vector<std::string> awaited;
    // The fixed order of this list decides the order of `awaited`, so it can be compared without
    // sorting.
    for (const std::string room : {"a@muc.y", "b@muc.y", "flow@muc.y"}) {
      if (session_.on_actor(
              [&](XmppActor& actor) { return actor.muc.awaits_autojoin_room(room); })) {
        awaited.push_back(room);
      }
    }
    EXPECT_EQ(awaited, c.awaited_after);
    const auto connected =
        texts_of<events::MucConnectionChanged>([](const auto& e) { return e.chat_id; });
    EXPECT_EQ(connected.size(), connected_before + (c.connected_announced ? 1 : 0));
    if (c.connected_announced) {
      EXPECT_EQ(connected.back(), c.room);
    }
    EXPECT_TRUE(session_.events().of<events::SyncFinished>().empty());
  }
  // The last awaited room resolves: the phase ends once and asks for the range syncs.
  session_.on_actor([](XmppActor& actor) { actor.muc.remove_pending_flow("flow@muc.y"); });
  engine::InboundOutcome last;
  // The same failure is sent twice: the first resolves the last awaited room and ends the phase,
  // the second must find nothing left to end.
  last.events.emplace_back(events::MucJoinFailed{.chat_id = "flow@muc.y", .name = "flow@muc.y"});
  last.events.emplace_back(events::MucJoinFailed{.chat_id = "flow@muc.y", .name = "flow@muc.y"});
  execute(std::move(last));
  ASSERT_TRUE(wait_for<events::SyncFinished>(1));
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(seen_->mutex);
    return !seen_->requests.empty();
  }));
  // Finishing again, as a join flow's end would, announces nothing more.
  session_.on_actor([](XmppActor& actor) { finish_muc_autojoin_sync(actor); });
  // One more outcome serves as a marker: once its event has arrived, a second finish from the
  // steps before would have been recorded too.
  engine::InboundOutcome later;
  later.events.emplace_back(events::MucJoined{.chat_id = "d@muc.y", .name = "d@muc.y"});
  execute(std::move(later));
  ASSERT_TRUE(wait_for<events::MucJoined>(5));
  const auto finished = session_.events().of<events::SyncFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].sync_type, events::SyncType::MucJoin);
  {
    std::lock_guard lock(seen_->mutex);
    EXPECT_EQ(seen_->requests, (std::vector<std::string>{"range sync autojoin-done"}));
  }
  // Each room marked connected was handed to the archive catch-up.
  std::vector<std::string> syncing;
  for (const auto& e : session_.events().of<events::MucSyncStateChanged>()) {
    if (e.syncing) syncing.push_back(e.chat_id);
  }
  EXPECT_EQ(syncing, (std::vector<std::string>{"b@muc.y", "c@muc.y", "d@muc.y"}));
}

// A resource is queued for its client name when it first announces capabilities, and again only
// after it went unavailable.
TEST_F(OccupantFamiliesTest, ResourcesAnnouncingCapabilitiesAreQueuedOncePerPresence) {
  const auto presence = [](std::string jid, std::string resource, std::string status,
                           std::optional<std::string> ver) {
    return events::AppEvent{events::PresenceUpdated{
        tessarin_core::models::PresenceUpdate{.jid = std::move(jid),
                                              .resource = std::move(resource),
                                              .status = std::move(status),
                                              .caps_ver = std::move(ver)}}};
  };
  std::vector<events::AppEvent> presences;
  // Queued: the first capabilities of this resource. The next entry changes status and version but
  // belongs to the same presence, so it is not queued again.
  presences.push_back(presence("ann@y", "phone", "available", "v1"));
  presences.push_back(presence("ann@y", "phone", "away", "v2"));
  // Without a resource there is nobody to ask for a client name. The next two are not queued
  // either: one has no capabilities, the other is unavailable.
  presences.push_back(presence("ann@y", "", "available", "v1"));
  presences.push_back(presence("bob@y", "pc", "available", std::nullopt));
  presences.push_back(presence("cid@y", "pc", "unavailable", "v9"));
  // Going unavailable forgets the resource, which is why the following v3 is queued although phone
  // was queued before.
  presences.push_back(presence("ann@y", "phone", "unavailable", std::nullopt));
  presences.push_back(presence("ann@y", "phone", "available", "v3"));
  // pc was already online, but without capabilities; what counts is the first announcement, not
  // the first presence.
  presences.push_back(presence("bob@y", "pc", "dnd", "v4"));
  // Calls the function directly within an actor turn, with no pipeline involved, and copies the
  // queue in that same turn, before anything else can take jobs from it.
  const auto queued = session_.on_actor([&](XmppActor& actor) {
    inbound::apply_join_and_capability_events(actor, presences, {});
    return std::vector<ClientNameJob>(actor.caps.pending.begin(), actor.caps.pending.end());
  });
  EXPECT_EQ(queued,
            (std::vector<ClientNameJob>{
                {"ann@y", "phone", "v1"}, {"ann@y", "phone", "v3"}, {"bob@y", "pc", "v4"}}));
}

// A fetched photo is kept only if its bytes match the advertised hash, and a hash is fetched once
// per session even when its presence is repeated.
TEST_F(OccupantFamiliesTest, ContactPhotosAreFetchedOnceAndStoredOnlyUnderTheirHash) {
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  session_.on_actor([&, sender = sender](XmppActor& actor) {
    auto recorder =
        rt::start<RoomRequestRecorder>(session_.executor(), seen_, std::vector<std::string>{});
    actor.inbound_recipients.fetch_vcard_photo = recorder.recipient<messages::FetchVcardPhoto>();
    actor.conn.sender = sender;
  });
  // Hashes the bytes that the recorder returns for every contact, so good@y passes the check.
  // liar@y advertises forty times 'a', which those bytes do not hash to.
  const std::string good = tessarin_data::db::avatar::avatar_hex({0x89, 'P', 'N', 'G', 1});
  exec("INSERT INTO entity_avatar (account, jid, hash) VALUES ('occ@x.example', 'none@y', 'x')");
  using Kind = engine::VcardPhotoState::Kind;
  const auto photo = [](std::string jid, Kind kind, std::string hash = "") {
    return engine::ContactAvatarRef{.jid = std::move(jid),
                                    .photo = {.kind = kind, .hash = std::move(hash)}};
  };
  // The event count is cumulative: round one gives good@y and none@y, two in all; round two adds
  // only none@y, which makes three.
  for (int round = 0; round < 2; ++round) {
    engine::InboundOutcome outcome;
    // NoPhoto and NotAdvertised differ: the first clears the stored photo, the second says nothing
    // about it and changes nothing.
    outcome.contact_avatars = {
        photo("good@y", Kind::Hash, good), photo("liar@y", Kind::Hash, std::string(40, 'a')),
        photo("none@y", Kind::NoPhoto), photo("quiet@y", Kind::NotAdvertised)};
    execute(std::move(outcome));
    // The first round shows the good photo and the empty one; the second only the empty one.
    ASSERT_TRUE(wait_for<events::SenderPhotoUpdated>(round == 0 ? 2 : 3));
  }
  EXPECT_EQ(q("SELECT jid || '=' || hash FROM entity_avatar WHERE account = 'occ@x.example'"),
            "good@y=" + good);
  // The bytes fetched for liar@y must not be stored under the hash it claimed, where other
  // contacts could pick them up.
  EXPECT_EQ(q("SELECT count(*) FROM avatars WHERE hash = '" + std::string(40, 'a') + "'"), "0");
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(seen_->mutex);
    return seen_->requests.size() >= 2;
  }));
  std::lock_guard lock(seen_->mutex);
  std::vector<std::string> fetched = seen_->requests;
  std::ranges::sort(fetched);
  // Each advertised hash once per session; the empty photo every time, without a fetch.
  EXPECT_EQ(fetched, (std::vector<std::string>{"vcard good@y", "vcard liar@y"}));
}

// Bookmarks set by another client change the chat rows, pins, sync queue and joins here. A
// retraction removes the room, and a bookmark with autojoin joins it unless it is already
// connected under that nick.
TEST_F(OccupantFamiliesTest, BookmarksOfAnotherClientAreAppliedBeforeTheOutcome) {
  session_.on_actor([&](XmppActor& actor) {
    auto recorder =
        rt::start<RoomRequestRecorder>(session_.executor(), seen_, std::vector<std::string>{});
    actor.inbound_recipients.join_muc = recorder.recipient<messages::JoinMuc>();
    actor.self_addr = session_.address();
    actor.muc.set_room_nick("gone@muc.y", "me");
  });
  exec(
      "INSERT INTO chats (account, id, is_group, muc_connected, room_nick, notification_setting)"
      " VALUES ('occ@x.example', 'conn@muc.y', 1, 1, 'Old', 'never'),"
      " ('occ@x.example', 'gone@muc.y', 1, 0, 'me', NULL)");
  // Both rooms wait for an archive sync, so it shows that only the retracted room's entry is
  // dropped.
  exec(
      "INSERT INTO mam_sync_queue (account, archive_jid, enqueued_at) VALUES"
      " ('occ@x.example', 'gone@muc.y', 1), ('occ@x.example', 'conn@muc.y', 1)");
  exec(
      "INSERT INTO bookmarks (account, room_jid, nick) VALUES ('occ@x.example', 'gone@muc.y',"
      " 'me')");
  exec("INSERT INTO pinned_chats (account, chat_id) VALUES ('occ@x.example', 'pin@muc.y')");
  engine::InboundOutcome outcome;
  outcome.bookmark_retractions = {"gone@muc.y"};
  outcome.bookmarks = {
      {.room_jid = "new@muc.y", .nick = "me", .name = "New", .autojoin = true, .pinned = true},
      {.room_jid = "conn@muc.y", .nick = " old", .autojoin = true},
      {.room_jid = "pin@muc.y", .nick = "me", .extensions = "<x/>"}};
  execute(std::move(outcome));
  ASSERT_TRUE(wait_for<events::BookmarkUpdated>(3));
  // The nick is stored as received, leading space included; it is only the comparison that
  // overlooks the difference.
  EXPECT_EQ(q("SELECT room_jid || ':' || nick || ':' || autojoin || ':' || extensions_xml FROM"
              " bookmarks WHERE account = 'occ@x.example' ORDER BY room_jid"),
            "conn@muc.y: old:1:|new@muc.y:me:1:|pin@muc.y:me:0:<x/>");
  EXPECT_EQ(q("SELECT id || ':' || ifnull(notification_setting, 'NULL') FROM chats WHERE account"
              " = 'occ@x.example' AND id IN ('conn@muc.y', 'gone@muc.y')"),
            "conn@muc.y:NULL");
  EXPECT_EQ(q("SELECT archive_jid FROM mam_sync_queue WHERE account = 'occ@x.example'"),
            "conn@muc.y");
  EXPECT_EQ(q("SELECT chat_id FROM pinned_chats WHERE account = 'occ@x.example'"), "new@muc.y");
  EXPECT_EQ((texts_of<events::MucRemoved>([](const auto& e) { return e.room_jid; })),
            (std::vector<std::string>{"gone@muc.y"}));
  EXPECT_EQ((texts_of<events::ChatUpdated>([](const auto& e) { return e.chat.id.str(); })),
            (std::vector<std::string>{"new@muc.y", "conn@muc.y"}));
  // The nick in memory has to go as well, or the removed room would still count as one the user
  // has a nick in.
  EXPECT_FALSE(session_.on_actor([](XmppActor& a) { return a.muc.room_nick_cloned("gone@muc.y"); })
                   .has_value());
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(seen_->mutex);
    return !seen_->requests.empty();
  }));
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->requests, (std::vector<std::string>{"join new@muc.y/me"}));
}

// Never calls connect(), so the session has no account. Writing families must then be dropped
// whole, with neither rows nor events.
TEST_F(FamiliesTest, NothingIsWrittenWithoutAnAccount) {
  base::log::ScopedLogCapture log;
  engine::InboundOutcome outcome;
  outcome.roster_updates = {contact("ghost@y", "G")};
  // An unblock without JIDs would normally clear the list and announce it, so the missing event
  // shows that it was not run.
  outcome.blocking_updates.push_back(
      engine::BlockingUpdate{.kind = engine::BlockingUpdate::Kind::Unblock});
  execute(std::move(outcome));
  // Dropped work leaves only this log line, so it is what the test waits for before checking that
  // nothing happened.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return log.contains("dropping inbound writes: the session has no account"); }));
  EXPECT_EQ(q("SELECT count(*) FROM roster WHERE jid = 'ghost@y'"), "0");
  EXPECT_TRUE(session_.events().of<events::ContactUnblocked>().empty());
  EXPECT_TRUE(session_.events().of<events::ContactNameUpdated>().empty());
}

}  // namespace inbound_families_test
}  // namespace
}  // namespace tessarin_session::actor
