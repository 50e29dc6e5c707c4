#include "tessarin_session/session/client.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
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
  explicit ArchiveStandIn(std::shared_ptr<std::vector<QueryMam>> seen) : seen_(std::move(seen)) {}
  base::Result<MamSyncResult> handle(QueryMam m, Context&) {
    seen_->push_back(m);
    if (m.request.before == "refused") return base::fail("MAM query timed out");
    return page;
  }
  struct SetPage {
    MamSyncResult page;
  };
  void handle(SetPage m, Context&) { page = std::move(m.page); }

  MamSyncResult page;

 private:
  std::shared_ptr<std::vector<QueryMam>> seen_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    auto bus = rt::start<tessarin_proto::events::EventBus>(loop_.executor());
    session_actor_ = rt::start<actor::XmppActor>(loop_.executor(), bus);
    state_ = SessionState{"me@x", "me@x/phone", actor::test_support::database(),
                          actor::test_support::database(), *session_actor_};
  }

  template <class T>
  auto block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  base::Result<MamSyncResult> sync(const MamSyncResult& page, std::string archive,
                                   Filters filters) {
    block(stand_in_.send(ArchiveStandIn::SetPage{page})).value();
    Client client(*state_, SessionRecipients::of(stand_in_));
    return block(client.mam_sync_for_session(std::move(archive), "me@x", std::move(filters)));
  }

  std::string ranges(const std::string& archive) {
    std::string found;
    auto rows = block(
        actor::test_support::database().run([&](SQLite::Database& db) -> base::Result<std::string> {
          SQLite::Statement query(db,
                                  "SELECT from_id, to_id, reached_archive_start FROM mam_ranges"
                                  " WHERE account = 'me@x' AND archive_jid = ?1 ORDER BY id");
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

  rt::Arbiter loop_{"xmpp-system"};
  std::optional<rt::Addr<actor::XmppActor>> session_actor_;
  std::optional<SessionState> state_;
  std::shared_ptr<std::vector<QueryMam>> seen_ = std::make_shared<std::vector<QueryMam>>();
  rt::Addr<ArchiveStandIn> stand_in_ = rt::start<ArchiveStandIn>(loop_.executor(), seen_);
};

TEST(ClientPageSize, ReadsASigned32BitNumberElseThirty) {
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
  EXPECT_EQ(mam_page_size({}), 30);
}

TEST_F(ClientTest, WithoutASessionThereIsNoClient) {
  clear();
  auto client = Client::session();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(), "no active XMPP session");
  install(std::make_shared<const SessionState>(*state_));
  ASSERT_TRUE(Client::session());
  EXPECT_EQ(block(Client::session()->get_own_jid()), "me@x/phone");
  EXPECT_EQ(block(Client::session()->current_known_profile()), "me@x");
  clear();
}

TEST_F(ClientTest, PrivateValuesKeepNothing) {
  Client client(*state_);
  ASSERT_TRUE(block(client.store_private_value("tessarin.stickers", "recent", "[1]")));
  EXPECT_EQ(block(client.load_private_value("tessarin.stickers", "recent")).value(), std::nullopt);
}

TEST_F(ClientTest, TheArchiveQueryFailsAsAClosedMailboxUntilTheSessionAnswersIt) {
  Client client(*state_);
  auto result = block(client.mam_sync_for_session("", "me@x", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "QueryMam mailbox error: mailbox closed");
}

TEST_F(ClientTest, TheQueryCarriesTheFiltersAndItsErrorComesBackUnchanged) {
  auto result =
      sync({}, "room@muc.x",
           {{"rsm_after", "a1"}, {"rsm_max", "-5"}, {"mam_with", "w@x"}, {"mam_start", "100"}});
  ASSERT_TRUE(result);
  ASSERT_EQ(seen_->size(), 1u);
  const QueryMam& query = seen_->back();
  EXPECT_EQ(query.start_from, (tessarin_proto::engine::mam::StartFrom{
                                  tessarin_proto::engine::mam::StartFrom::AfterId{"a1"}}));
  EXPECT_EQ(query.timeout_secs, 20u);
  EXPECT_EQ(
      query.request,
      (tessarin_proto::ops::mam::MamRequest{
          .archive = "room@muc.x", .before = "", .with = "w@x", .account = "me@x", .anchor = ""}));
  EXPECT_EQ(query.start, "100");
  EXPECT_EQ(query.page_size, -5);

  auto refused = sync({}, "", {{"rsm_before", "refused"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "MAM query timed out");
}

TEST_F(ClientTest, OnlyAPageWithIdsAndTimesAtBothEndsAndNoFilterIsRecorded) {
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
  auto with = [&](auto change) {
    MamSyncResult changed = page;
    change(changed);
    return changed;
  };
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
    EXPECT_EQ(*result, c.page) << c.what;
    EXPECT_EQ(ranges(c.archive.empty() ? "me@x" : c.archive), c.ranges) << c.what;
  }
}

}  // namespace client_test
}  // namespace
}  // namespace tessarin_session::session
