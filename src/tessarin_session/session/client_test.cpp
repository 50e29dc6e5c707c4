#include "tessarin_session/session/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::session {
namespace {
namespace client_test {

using actor::messages::QueryMam;
using actor::test_support::exec;
using actor::test_support::query_int;
using tessarin_proto::models::MamSyncResult;
using Filters = std::map<std::string, std::string>;

// Answers archive queries as the group-chat and archive commands will: with the page set for
// the next query, keeping the queries it got.
class ArchiveStandIn : public rt::Actor<ArchiveStandIn> {
 public:
  // The vector is shared with the fixture, so a test can read the queries after the actor has
  // taken them.
  explicit ArchiveStandIn(std::shared_ptr<std::vector<QueryMam>> seen) : seen_(std::move(seen)) {}
  // A query is noted before the check, so a refused one is recorded too. A test picks the failure
  // itself by sending the filter `rsm_before` with the value "refused".
  base::Result<MamSyncResult> handle(QueryMam m, Context&) {
    seen_->push_back(m);
    if (m.request.before == "refused") return base::fail("MAM query timed out");
    // Returns a copy, so the same page answers further queries until another SetPage replaces it.
    return page;
  }
  struct SetPage {
    MamSyncResult page;
  };
  // The page arrives as a message and is therefore changed by the actor itself, not from the
  // test's side while a query is being handled.
  void handle(SetPage m, Context&) { page = std::move(m.page); }

  // Before the first SetPage this is a default page.
  MamSyncResult page;

 private:
  std::shared_ptr<std::vector<QueryMam>> seen_;
};

namespace messages = actor::messages;
using tessarin_core::controller::SimpleResponse;

// Answers what the delivery tracking, the group-chat commands and the account services will,
// with the answers set here, keeping a line per message it got.
class FacadeStandIn : public rt::Actor<FacadeStandIn> {
 public:
  explicit FacadeStandIn(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}

  // The refusal is a failed SimpleResponse, not a failed result: the message was delivered and
  // answered, and the client has to pass that answer on as a value.
  SimpleResponse handle(messages::MarkDisplayed m, Context&) {
    note(fmt::format("MarkDisplayed {} {} {}", m.chat.str(), m.account, m.message_id));
    if (m.message_id == "refused") return SimpleResponse::failure("message not found");
    return SimpleResponse::ok();
  }
  // The count is the same for any room; only the noted line shows which room was asked for and
  // whether the cache was allowed.
  std::optional<tessarin_core::models::RoomMentionPermissions> handle(
      messages::FetchRoomMentionPermissions m, Context&) {
    note(fmt::format("FetchRoomMentionPermissions {} {}", m.room, m.use_cache));
    return tessarin_core::models::RoomMentionPermissions{.count = 3};
  }
  // The JID picks one of three outcomes the client must keep apart: "down@x" gives an error,
  // "silent@x" a successful reply without a result, and any other JID two features.
  messages::DiscoInfo::Reply handle(messages::DiscoInfo m, Context&) {
    note(fmt::format("DiscoInfo {} {}", m.jid,
                     tessarin_proto::ops::liveness::policy_text(m.policy)));
    if (m.jid == "down@x") return base::fail("not connected");
    if (m.jid == "silent@x") return std::nullopt;
    return tessarin_proto::ops::liveness::DiscoInfoResult{.features = {"urn:a", "urn:b"}};
  }
  std::map<std::string, tessarin_core::models::MucRoomInfo> handle(messages::ResolveMucRoomInfo m,
                                                                   Context&) {
    note(fmt::format("ResolveMucRoomInfo {}", fmt::join(m.rooms, ",")));
    return {{"r@muc.x", {.name = "Room"}}};
  }
  std::map<std::string, std::string> handle(messages::FetchContactAvatars m, Context&) {
    note(fmt::format("FetchContactAvatars {}", fmt::join(m.jids, ",")));
    return {{"a@x", "file:///a.png"}};
  }
  // This handler and the ones below it give no answer, so the noted line is the only trace of the
  // message and a test has to wait for it.
  void handle(messages::FetchAvatar m, Context&) {
    note(fmt::format("FetchAvatar {} {}", m.jid, m.is_room));
  }
  void handle(messages::FetchContactLanguages m, Context&) {
    note("FetchContactLanguages " + m.jid);
  }
  // The quotes make an empty path visible: clearing the avatar is noted as `SetOwnAvatar ''`.
  void handle(messages::SetOwnAvatar m, Context&) { note("SetOwnAvatar '" + m.path + "'"); }
  void handle(messages::PublishOwnLanguage m, Context&) {
    note("PublishOwnLanguage " + m.language);
  }
  void handle(messages::SetRoomAvatar m, Context&) {
    note("SetRoomAvatar " + m.room + " '" + m.path + "'");
  }

 private:
  // Handlers of messages without reply may still add lines while the test reads them, so this
  // takes the same lock as `facade_seen()`.
  void note(std::string line) {
    std::lock_guard lock(*mutex_);
    seen_->push_back(std::move(line));
  }

  std::shared_ptr<std::vector<std::string>> seen_;

 public:
  // Static, so that the fixture can lock it by the class name while it holds only the actor's
  // address. It is public for the same reason.
  static std::shared_ptr<std::mutex> mutex_;
};
// One mutex serves all instances, while the vector of lines belongs to one fixture.
std::shared_ptr<std::mutex> FacadeStandIn::mutex_ = std::make_shared<std::mutex>();

class ClientTest : public ::testing::Test {
 protected:
  // The actor is started before the state is built, because the state takes its address. Both
  // database arguments come from the same test database, so rows written with `exec` are the ones
  // the client reads, and `ranges()` sees what the client records.
  ClientTest() {
    auto bus = rt::start<tessarin_proto::events::EventBus>(loop_.executor());
    session_actor_ = rt::start<actor::XmppActor>(loop_.executor(), bus);
    state_ = SessionState{"me@x", "me@x/phone", actor::test_support::database(),
                          actor::test_support::database(), *session_actor_};
  }

  // Runs a task on the fixture's loop and waits for its result, so that a test body can stay
  // ordinary sequential code.
  template <class T>
  auto block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  // Asks for one archive page with `page` as the prepared answer. The own archive is "me@x"
  // throughout, so an empty `archive` stands for that one.
  base::Result<MamSyncResult> sync(const MamSyncResult& page, std::string archive,
                                   Filters filters) {
    // Waiting for this send puts the page in place before the query goes out; `value()` ends the
    // test here if the page could not be delivered.
    block(stand_in_.send(ArchiveStandIn::SetPage{page})).value();
    Client client(*state_, SessionRecipients::of(stand_in_));
    return block(client.mam_sync_for_session(std::move(archive), "me@x", std::move(filters)));
  }

  // Writes the ledger rows of one archive as text in the order of their ids. A row from p1 to p2
  // that reached the start becomes "[p1..p2 start]", two rows stand side by side, and no rows give
  // "".
  std::string ranges(const std::string& archive) {
    std::string found;
    auto rows = block(
        actor::test_support::database().run([&](SQLite::Database& db) -> base::Result<std::string> {
          SQLite::Statement query(db,
                                  "SELECT from_id, to_id, reached_archive_start FROM mam_ranges"
                                  " WHERE account = 'me@x' AND archive_jid = ?1 ORDER BY id");
          // Parameters are counted from 1, the columns read below from 0.
          query.bind(1, archive);
          std::string text;
          while (query.executeStep()) {
            text += fmt::format("[{}..{}{}]", query.getColumn(0).getString(),
                                query.getColumn(1).getString(),
                                query.getColumn(2).getInt() ? " start" : "");
          }
          return text;
        }));
    return rows.value();
  }

  // Declared first, so it exists before the actors started on its executor and is destroyed after
  // the members that hold their addresses.
  rt::Arbiter loop_{"xmpp-system"};
  std::optional<rt::Addr<actor::XmppActor>> session_actor_;
  std::optional<SessionState> state_;
  // Has to stay above `stand_in_`, whose initialiser hands this pointer to the actor.
  std::shared_ptr<std::vector<QueryMam>> seen_ = std::make_shared<std::vector<QueryMam>>();
  rt::Addr<ArchiveStandIn> stand_in_ = rt::start<ArchiveStandIn>(loop_.executor(), seen_);

  // The facade's messages that the stand-in got so far.
  std::vector<std::string> facade_seen() {
    // Returns a copy made under the lock, so the caller can compare it while the actor goes on
    // noting.
    std::lock_guard lock(*FacadeStandIn::mutex_);
    return *facade_seen_;
  }
  Client facade_client() { return Client(*state_, SessionRecipients::of(facade_)); }

  // Has to stay above `facade_`, which takes this pointer when it is started.
  std::shared_ptr<std::vector<std::string>> facade_seen_ =
      std::make_shared<std::vector<std::string>>();
  rt::Addr<FacadeStandIn> facade_ = rt::start<FacadeStandIn>(loop_.executor(), facade_seen_);
};

// A stored message of the account's chat with bob, at `ts`.
void store_history_message(const std::string& uid, std::int64_t ts, const std::string& chat) {
  tessarin_core::models::XmppMessage m{
      .id = uid,
      .chat_id = tessarin_core::models::parse_jid<tessarin_core::models::ChatId>(chat).value()};
  // The stanza id differs from the uid ("s-h4" for "h4"), so a test can tell a lookup by one from
  // a lookup by the other.
  m.stanza_id = "s-" + uid;
  m.sender_id = tessarin_core::models::MessageSender::from_str(chat).value();
  m.text = uid;
  m.msg_type = tessarin_core::enums::MessageType::Text;
  m.kind = "chat";
  m.timestamp_unix = ts;
  // A free function has no access to the fixture's loop, so it brings its own for the one insert.
  rt::Arbiter loop("history-test");
  auto stored = rt::test_support::block_on(
      loop.executor(),
      tessarin_data::db::message::insert_message(actor::test_support::database(), "me@x", m));
  // Checks both the result and the value in it. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(stored && *stored) << uid;
}

TEST(ClientPageSize, ReadsASigned32BitNumberElseThirty) {
  // Text that is no whole number, or one beyond 32 bits, falls back to 30, while zero and negative
  // numbers pass as they are. The smallest value is written as a subtraction because 2147483648
  // does not fit an int before the minus is applied.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"abc", 30},
      {"", 30},
      {"+", 30},
      {"-", 30},
      {"99999999999", 30},
      {"-5", -5},
      {"+7", 7},
      {"+-5", 30},
      {"12x", 30},
      {"2147483647", 2147483647},
      {"0", 0},
      {"50", 50},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 30},
  };
  for (const auto& [text, size] : cases) {
    EXPECT_EQ(mam_page_size({{"rsm_max", text}}), size) << text;
  }
  // A missing key counts the same as an empty text.
  EXPECT_EQ(mam_page_size({}), 30);
}

TEST_F(ClientTest, WithoutASessionThereIsNoClient) {
  // The installed session outlives a single client, so the test removes any that is there before
  // it expects none.
  clear();
  auto client = Client::session();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(), "no active XMPP session");
  // From here `Client::session()` finds a state. The own JID comes with its resource, the profile
  // is the bare account.
  install(std::make_shared<const SessionState>(*state_));
  ASSERT_TRUE(Client::session());
  EXPECT_EQ(block(Client::session()->get_own_jid()), "me@x/phone");
  EXPECT_EQ(block(Client::session()->current_known_profile()), "me@x");
  // Takes the session away again so that later tests do not find it.
  clear();
}

TEST_F(ClientTest, PrivateValuesKeepNothing) {
  Client client(*state_);
  // Storing reports success although the value is not kept. Loading then has to succeed with an
  // empty optional, not fail.
  ASSERT_TRUE(block(client.store_private_value("tessarin.stickers", "recent", "[1]")));
  EXPECT_EQ(block(client.load_private_value("tessarin.stickers", "recent")).value(), std::nullopt);
}

TEST_F(ClientTest, TheArchiveQueryFailsAsAClosedMailboxUntilTheSessionAnswersIt) {
  // Without recipients `query_mam` is empty, and `mam_sync_for_session` returns the closed-mailbox
  // error before it sends anything.
  Client client(*state_);
  auto result = block(client.mam_sync_for_session("", "me@x", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "QueryMam mailbox error: mailbox closed");
}

TEST_F(ClientTest, TheQueryCarriesTheFiltersAndItsErrorComesBackUnchanged) {
  // The answer is an empty page, which has no ids and so leaves the ledger alone; this test looks
  // only at the query that went out.
  auto result =
      sync({}, "room@muc.x",
           {{"rsm_after", "a1"}, {"rsm_max", "-5"}, {"mam_with", "w@x"}, {"mam_start", "100"}});
  ASSERT_TRUE(result);
  ASSERT_EQ(seen_->size(), 1u);
  const QueryMam& query = seen_->back();
  EXPECT_EQ(query.start_from, (tessarin_proto::engine::mam::StartFrom{
                                  tessarin_proto::engine::mam::StartFrom::AfterId{"a1"}}));
  EXPECT_EQ(query.timeout_secs, 20u);
  // `rsm_after` travels in `start_from` and not in the request, so `before` and `anchor` stay
  // empty here.
  EXPECT_EQ(
      query.request,
      (tessarin_proto::ops::mam::MamRequest{
          .archive = "room@muc.x", .before = "", .with = "w@x", .account = "me@x", .anchor = ""}));
  EXPECT_EQ(query.start, "100");
  // The negative size reaches the query unclamped.
  EXPECT_EQ(query.page_size, -5);

  auto refused = sync({}, "", {{"rsm_before", "refused"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "MAM query timed out");
}

TEST_F(ClientTest, OnlyAPageWithIdsAndTimesAtBothEndsAndNoFilterIsRecorded) {
  // The cases below compare the whole ledger of an archive, so it has to start empty.
  exec("DELETE FROM mam_ranges");
  const MamSyncResult page{
      .first_ts = 100, .last_ts = 200, .first_id = "p1", .last_id = "p2", .complete = true};
  struct RecordCase {
    const char* what;
    MamSyncResult page;
    std::string archive;
    Filters filters;
    // The ledger of the archive afterwards ("" for the own archive: it is kept under the
    // account's JID).
    std::string ranges;
  };
  // Changes a copy, so `page` stays intact for the other cases.
  auto with = [&](auto change) {
    MamSyncResult changed = page;
    change(changed);
    return changed;
  };
  // The order matters. The r1 cases that record nothing come before the one that does, and the
  // last case extends the range [p1..p2] that an earlier one left in r2: its `rsm_before` is p1,
  // the start of that range, so the start moves to p0 and the end stays p2.
  const RecordCase cases[] = {
      {"filtered by contact", page, "r1@muc.x", {{"mam_with", "w@x"}}, ""},
      {"no first id", with([](auto& p) { p.first_id.clear(); }), "r1@muc.x", {}, ""},
      {"no last time", with([](auto& p) { p.last_ts = 0; }), "r1@muc.x", {}, ""},
      {"complete, from the start", page, "r1@muc.x", {}, "[p1..p2 start]"},
      {"complete but bounded in time", page, "r2@muc.x", {{"mam_start", "50"}}, "[p1..p2]"},
      {"own archive", page, "", {}, "[p1..p2 start]"},
      // Paged back from the start of the range there: the range grows backwards.
      {"paged back from a range",
       with([](auto& p) {
         p.first_id = "p0";
         p.last_id = "p0b";
         p.first_ts = 50;
         p.last_ts = 90;
         p.complete = false;
       }),
       "r2@muc.x",
       {{"rsm_before", "p1"}},
       "[p0..p2]"},
  };
  for (const auto& c : cases) {
    auto result = sync(c.page, c.archive, c.filters);
    ASSERT_TRUE(result) << c.what;
    // The page comes back the same whether or not it was recorded.
    EXPECT_EQ(*result, c.page) << c.what;
    EXPECT_EQ(ranges(c.archive.empty() ? "me@x" : c.archive), c.ranges) << c.what;
  }
}

TEST_F(ClientTest, ForwardedRequestsFailAsAClosedMailboxUntilTheSessionAnswersThem) {
  Client client(*state_);
  // The error of a result, "ok" for a value.
  auto failure = [](const auto& result) {
    // Generic, because the results carry different value types but are compared by their error
    // text.
    return result ? std::string("ok") : result.error().to_string();
  };
  // The chat id "@" is refused while it is parsed, before a recipient is needed, so that case
  // shows a different error from the others.
  const std::pair<std::string, const char*> cases[] = {
      {failure(block(client.room_mention_permissions("r@muc.x"))),
       "FetchRoomMentionPermissions mailbox error: mailbox closed"},
      {failure(block(client.disco_features("bob@x"))), "DiscoInfo mailbox error: mailbox closed"},
      {failure(block(client.muc_room_info_bulk({"r@muc.x"}))),
       "muc_room_info_bulk mailbox error: mailbox closed"},
      {failure(block(client.contact_avatars_bulk({"bob@x"}))),
       "contact_avatars_bulk mailbox error: mailbox closed"},
      {failure(block(client.mark_displayed("@", "m1"))), "invalid chat id @"},
  };
  for (const auto& [result, error] : cases) EXPECT_EQ(result, error);
  // Sends without reply are dropped.
  client.fetch_contact_avatar("bob@x");
  // There is no reply to check: these calls only have to return when nobody receives them.
  client.set_own_avatar("/tmp/me.png");
}

TEST_F(ClientTest, ForwardedRequestsCarryTheirFieldsAndBringTheAnswerBackUnchanged) {
  Client client = facade_client();
  EXPECT_EQ(block(client.mark_displayed("bob@x", "m1")).value(), SimpleResponse::ok());
  // A refusal by the receiver is still a successful result, with the failure inside the response.
  EXPECT_EQ(block(client.mark_displayed("r@muc.x/nick", "refused")).value(),
            SimpleResponse::failure("message not found"));
  EXPECT_EQ(block(client.room_mention_permissions("r@muc.x")).value()->count, 3u);
  EXPECT_EQ(block(client.disco_features("bob@x")).value(),
            (std::vector<std::string>{"urn:a", "urn:b"}));
  // A reply without disco information becomes an empty list, while the error for "down@x" below
  // stays an error.
  EXPECT_EQ(block(client.disco_features("silent@x")).value(), std::vector<std::string>());
  EXPECT_EQ(block(client.disco_features("down@x")).error().to_string(), "not connected");
  EXPECT_EQ(block(client.muc_room_info_bulk({"r@muc.x", "s@muc.x"})).value().at("r@muc.x").name,
            "Room");
  EXPECT_EQ(block(client.contact_avatars_bulk({"a@x", "b@x"})).value().at("a@x"), "file:///a.png");
  client.fetch_contact_avatar("bob@x");
  client.fetch_contact_languages("bob@x");
  client.set_own_avatar("/tmp/me.png");
  client.clear_own_avatar();
  client.set_own_language("de");
  client.set_room_avatar("r@muc.x", "/tmp/r.png");
  // Eight calls above waited for their answers, but the last six are sends without reply, so the
  // test waits until all 14 lines are there.
  ASSERT_TRUE(rt::test_support::eventually([&] { return facade_seen().size() == 14; }));
  EXPECT_EQ(facade_seen(), (std::vector<std::string>{
                               "MarkDisplayed bob@x me@x m1",
                               "MarkDisplayed r@muc.x/nick me@x refused",
                               "FetchRoomMentionPermissions r@muc.x true",
                               "DiscoInfo bob@x CacheFirst",
                               "DiscoInfo silent@x CacheFirst",
                               "DiscoInfo down@x CacheFirst",
                               "ResolveMucRoomInfo r@muc.x,s@muc.x",
                               "FetchContactAvatars a@x,b@x",
                               "FetchAvatar bob@x false",
                               "FetchContactLanguages bob@x",
                               "SetOwnAvatar '/tmp/me.png'",
                               "SetOwnAvatar ''",
                               "PublishOwnLanguage de",
                               "SetRoomAvatar r@muc.x '/tmp/r.png'",
                           }));
}

TEST_F(ClientTest, HistoryPagesGoForwardFromATimeOrBackFromAMessage) {
  // Leftover messages of the account would show up in the pages.
  exec("DELETE FROM messages WHERE account = 'me@x'");
  // Two at the same time: the row order decides between them.
  for (const auto& [uid, ts] : std::vector<std::pair<std::string, std::int64_t>>{
           {"h1", 100}, {"h2", 200}, {"h3", 200}, {"h4", 300}, {"h5", 400}}) {
    store_history_message(uid, ts, "bob@x");
  }
  // Lies between bob's messages in time, so it would appear in his pages if the chat were not part
  // of the query.
  store_history_message("other", 250, "carol@x");
  Client client(*state_);
  struct HistoryCase {
    Filters params;
    std::int64_t limit;
    std::string uids;
  };
  // Pages without `after_ts` run from the newest back, those with it run forward and include the
  // time itself: "200" starts at h2. Before h3 comes h2, which has the same time but an earlier
  // row. A time that cannot be read, "soon", is treated as absent.
  const HistoryCase cases[] = {
      {{}, 3, "h5 h4 h3"},
      {{{"after_ts", "200"}}, 10, "h2 h3 h4 h5"},
      {{{"after_ts", "+300"}}, 10, "h4 h5"},
      {{{"before_uid", "h3"}}, 10, "h2 h1"},
      // By stanza id; the time wins over before_uid.
      {{{"before_uid", "s-h4"}}, 1, "h3"},
      {{{"before_uid", "h4"}, {"after_ts", "400"}}, 10, "h5"},
      {{{"after_ts", "soon"}}, 2, "h5 h4"},
  };
  for (const auto& c : cases) {
    auto page = block(client.history_get_for_session("bob@x", c.limit, c.params));
    ASSERT_TRUE(page);
    std::vector<std::string> uids;
    for (const auto& m : *page) uids.push_back(m.id);
    EXPECT_EQ(fmt::format("{}", fmt::join(uids, " ")), c.uids);
  }
  // Capturing has to begin before the call whose warning is checked.
  base::log::ScopedLogCapture logs;
  auto unknown = block(client.history_get_for_session("bob@x", 2, {{"before_uid", "gone"}}));
  ASSERT_TRUE(unknown);
  // An unknown uid is logged and gives the newest page instead of an error.
  EXPECT_EQ(unknown->size(), 2u);
  EXPECT_EQ(unknown->front().id, "h5");
  EXPECT_TRUE(logs.contains(
      "history_get_for_session: load_message_by_id failed uid=gone err=message not found"));
}

TEST_F(ClientTest, MarkingAllChatsReadMarksEachUnreadChatAtItsNewestMessage) {
  exec("DELETE FROM messages WHERE account = 'me@x'; DELETE FROM chats WHERE account = 'me@x'");
  store_history_message("b1", 100, "bob@x");
  store_history_message("b2", 200, "bob@x");
  store_history_message("refused", 100, "carol@x");
  store_history_message("d1", 100, "dave@x");
  // The replace makes these counts hold whether or not storing the messages already created rows
  // for the chats.
  exec(
      "INSERT OR REPLACE INTO chats (id, account, unread_count, has_mention) VALUES"
      " ('bob@x', 'me@x', 2, 0), ('carol@x', 'me@x', 1, 1), ('dave@x', 'me@x', 0, 0),"
      " ('empty@x', 'me@x', 4, 0), ('erin@x', 'me@x', 1, 0)");
  store_history_message("e1", 100, "erin@x");
  base::log::ScopedLogCapture logs;
  // The call succeeds even though one chat was refused; the refusal appears only in the log.
  ASSERT_TRUE(block(facade_client().mark_all_chats_read()));
  auto seen = facade_seen();
  // Sorting keeps the comparison independent of the order in which the chats are marked.
  std::ranges::sort(seen);
  // carol's failure did not stop erin's; dave has nothing unread, empty nothing to mark.
  EXPECT_EQ(seen, (std::vector<std::string>{"MarkDisplayed bob@x me@x b2",
                                            "MarkDisplayed carol@x me@x refused",
                                            "MarkDisplayed erin@x me@x e1"}));
  EXPECT_TRUE(
      logs.contains("mark_all_chats_read: mark_displayed failed for carol@x: message not found"));
}

TEST_F(ClientTest, ContactsAndGroupsComeFromTheDirectory) {
  // Bookmark and chat row describe the same room with different names, and the contact has both a
  // name and a local nick, so the results show which source wins.
  exec(
      "DELETE FROM roster WHERE account = 'me@x'; DELETE FROM bookmarks WHERE account = 'me@x';"
      "DELETE FROM chats WHERE account = 'me@x';"
      "INSERT INTO roster (account, jid, name, local_nick) VALUES ('me@x', 'bob@x', 'Bob', 'B');"
      "INSERT INTO bookmarks (account, room_jid, nick, autojoin, name) VALUES"
      " ('me@x', 'r@muc.x', 'me', 1, 'Bookmark');"
      "INSERT INTO chats (id, account, name, is_group, room_subject, muc_connected) VALUES"
      " ('r@muc.x', 'me@x', 'Room', 1, 'Topic', 1)");
  Client client(*state_);
  // The local nick "B" is preferred to the roster name "Bob".
  EXPECT_EQ(block(client.get_contacts()).value(),
            (std::vector<tessarin_proto::models::Contact>{{"bob@x", "B", ""}}));
  // Name, subject and connection state come from the chat row, nick and autojoin from the
  // bookmark; the bookmark's own name gives way to "Room".
  EXPECT_EQ(block(client.get_groups()).value(),
            (std::vector<tessarin_proto::models::Group>{{.jid = "r@muc.x",
                                                         .name = "Room",
                                                         .subject = "Topic",
                                                         .nick = "me",
                                                         .photo = "",
                                                         .autojoin = true,
                                                         .muc_connected = true}}));
}

}  // namespace client_test
}  // namespace
}  // namespace tessarin_session::session
