/*
 * Runs the avatar fetch queue against a real test database. Rows go in through enqueue or raw SQL,
 * come out through claim_batch, and are then read back as text to see which were claimed, retried
 * or dropped. The clock is a fixed number passed into each claim, so claim ages are exact. The
 * last test spawns several claims at once to check that they share the rows out without overlap.
 */
#include "tessarin_data/db/muc_avatar_queue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::muc_avatar_queue {
namespace {
namespace muc_avatar_queue_test {

constexpr std::int64_t kNow = 1'000'000;

class AvatarQueueTest : public test_support::DatabaseTest {
 protected:
  // occupant=attempts/claimed_at of the account's rows, by rowid.
  std::string queue() {
    // One row reads like r@m/a=h1/0/1000000: occupant, hash, attempts, claim time, with '-' for a
    // row that is not claimed. The inner ORDER BY fixes the order in which group_concat joins the
    // rows.
    return query_text(
               "SELECT group_concat(occupant_jid || '=' || hash || '/' || attempts || '/' ||"
               " ifnull(claimed_at, '-'), ' ') FROM (SELECT * FROM muc_avatar_fetch_queue"
               " WHERE account = 'me@x' ORDER BY rowid)")
        .value_or("");
  }
  std::vector<std::string> claimed(std::int64_t max_attempts, std::int64_t limit,
                                   std::int64_t now = kNow) {
    // A failed claim throws, so it cannot pass for an empty batch in the tests that expect no
    // rows.
    auto rows = block(claim_batch(pool(), "me@x", max_attempts, limit, now));
    if (!rows) throw std::runtime_error(rows.error().to_string());
    std::vector<std::string> occupants;
    for (const QueuedMucAvatar& row : *rows) occupants.push_back(row.occupant_jid);
    return occupants;
  }
};

TEST_F(AvatarQueueTest, ClaimsTheOldestWaitingRowsBelowTheAttemptLimit) {
  for (const char* occupant : {"r@m/a", "r@m/b", "r@m/c", "r@m/d", "r@m/e", "r@m/f", "r@m/g"}) {
    ASSERT_TRUE(block(enqueue(pool(), "me@x", "r@m", "n", occupant, "h1")));
  }
  ASSERT_TRUE(block(enqueue(pool(), "you@x", "r@m", "n", "r@m/z", "h1")));
  // Three attempts meet the limit of 3 used below, so r@m/b is passed over while later rows are
  // taken.
  exec("UPDATE muc_avatar_fetch_queue SET attempts = 3 WHERE occupant_jid = 'r@m/b'");
  // Six rows are eligible and the limit is 4, so the first claim takes a, c, d and e, the second f
  // and g, and the third finds only fresh claims.
  EXPECT_EQ(claimed(3, 4), (std::vector<std::string>{"r@m/a", "r@m/c", "r@m/d", "r@m/e"}));
  EXPECT_EQ(claimed(3, 4), (std::vector<std::string>{"r@m/f", "r@m/g"}));
  EXPECT_TRUE(claimed(3, 4).empty());

  // The same hash leaves a claimed row alone; another makes it wait again with no attempts.
  ASSERT_TRUE(block(record_failure(pool(), "me@x", "r@m/c")));
  ASSERT_TRUE(block(enqueue(pool(), "me@x", "r@m", "n", "r@m/a", "h1")));
  // The new hash also moves r@m/b to room r@m2, which decides what clear_room removes further
  // down.
  ASSERT_TRUE(block(enqueue(pool(), "me@x", "r@m2", "n", "r@m/b", "h2")));
  ASSERT_TRUE(block(remove(pool(), "me@x", "r@m/d")));
  // Row c shows that a failure adds one attempt and gives up the claim. Row b keeps its second
  // place, so it was changed in its old row.
  EXPECT_EQ(queue(),
            "r@m/a=h1/0/1000000 r@m/b=h2/0/- r@m/c=h1/1/- r@m/e=h1/0/1000000"
            " r@m/f=h1/0/1000000 r@m/g=h1/0/1000000");
  ASSERT_TRUE(block(clear_room(pool(), "me@x", "r@m")));
  EXPECT_EQ(queue(), "r@m/b=h2/0/-");
  EXPECT_EQ(query_text("SELECT count(*) FROM muc_avatar_fetch_queue WHERE account = 'you@x'"), "1");
}

TEST_F(AvatarQueueTest, AbandonedClaimsAreTakenAgain) {
  // A claim is abandoned only when older than 600 seconds: at 601 it is taken, at exactly 600 it
  // still holds.
  const std::pair<std::int64_t, bool> cases[] = {
      {kNow - 601, true}, {kNow - 600, false}, {kNow - 599, false}, {kNow, false}};
  for (const auto& [claimed_at, taken] : cases) {
    exec("DELETE FROM muc_avatar_fetch_queue");
    exec(
        "INSERT INTO muc_avatar_fetch_queue (account, room_jid, nick, occupant_jid, hash,"
        " claimed_at) VALUES ('me@x', 'r@m', 'n', 'r@m/a', 'h', " +
        std::to_string(claimed_at) + ")");
    EXPECT_EQ(claimed(3, 4).size(), taken ? 1u : 0u) << kNow - claimed_at << " s old";
  }
}

TEST_F(AvatarQueueTest, RacingClaimsNeverTakeARowTwice) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
      " INSERT INTO muc_avatar_fetch_queue (account, room_jid, nick, occupant_jid, hash)"
      " SELECT 'me@x', 'r@m', 'n', 'r@m/' || i, 'h' FROM n");
  // Eight claims at once run on the pool's several connections.
  auto racing = [](Pool pool, rt::Executor executor) -> rt::Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<base::Result<std::vector<QueuedMucAvatar>>>> claims;
    for (int i = 0; i < 8; ++i) {
      // All eight claims are spawned before the first join, since joining inside this loop would
      // run them one after another.
      claims.push_back(rt::spawn(executor, claim_batch(pool, "me@x", 3, 6, kNow)));
    }
    std::vector<std::string> taken;
    for (auto& claim : claims) {
      auto joined = co_await claim.join();
      // A failed claim is skipped here, but the rows it left behind would make the final count
      // fall short of 40.
      if (!joined || !*joined) continue;
      for (const QueuedMucAvatar& row : **joined) taken.push_back(row.occupant_jid);
    }
    co_return taken;
  };
  const std::vector<std::string> taken = block(racing(pool(), loop_.executor()));
  const std::set<std::string> distinct(taken.begin(), taken.end());
  // The set drops repeats, so equal sizes mean that no row was handed out twice.
  EXPECT_EQ(distinct.size(), taken.size());
  // Eight claims of up to 6 could take 48 rows, enough to empty the queue of 40.
  EXPECT_EQ(taken.size(), 40u);
}

}  // namespace muc_avatar_queue_test
}  // namespace
}  // namespace tessarin_data::db::muc_avatar_queue
