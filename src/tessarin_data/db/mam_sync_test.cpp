/*
 * Exercises the queue that hands out archives for syncing, on the database the shared fixture
 * provides. The tests enqueue archives, claim them, then defer, release or remove them, passing
 * made-up clock values and reading the raw row back to see what each step left behind. The last
 * test goes around the pool and lets two separate connections compete for one row.
 */
#include "tessarin_data/db/mam_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::mam_sync {
namespace {

class MamSyncTest : public test_support::DatabaseTest {
 protected:
  // Covers the situations claim_next tells apart: three joined rooms, one room with muc_connected
  // 0, and the account's own chat, which is not a group.
  MamSyncTest() {
    exec(R"(
      INSERT INTO chats (account, id, is_group, muc_connected) VALUES
        ('me@x', 'a@muc.x', 1, 1), ('me@x', 'b@muc.x', 1, 1), ('me@x', 'c@muc.x', 1, 1),
        ('me@x', 'away@muc.x', 1, 0), ('me@x', 'me@x', 0, 1);
    )");
  }
  std::optional<Claimed> next(std::int64_t now) {
    return block(claim_next(pool(), "me@x", now)).value();
  }
  // Joins the columns as enqueued_at|claimed_at|retry_after|attempts, so "10|11|0|0" was enqueued
  // at 10, claimed at 11, and has no back-off or failures. A missing row reads as "none".
  std::string row(const std::string& archive) {
    return query_text(
               "SELECT enqueued_at || '|' || claimed_at || '|' || retry_after || '|' ||"
               " attempts FROM mam_sync_queue WHERE archive_jid = '" +
               archive + "'")
        .value_or("none");
  }
};

TEST_F(MamSyncTest, EnqueueKeepsExistingRowsAndIsWholeOrNothing) {
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"a@muc.x"}, 10)).has_value());
  ASSERT_TRUE(block(claim(pool(), "me@x", "a@muc.x", 11)).value());
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"b@muc.x", "a@muc.x", "me@x"}, 20)).has_value());
  EXPECT_EQ(row("a@muc.x"), "10|11|0|0");
  EXPECT_EQ(row("b@muc.x"), "20|0|0|0");
  EXPECT_EQ(block(queue_len(pool(), "me@x")).value(), 3);

  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON mam_sync_queue WHEN NEW.archive_jid = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The good id comes before the refused one, so its absence afterwards shows that the failure
  // also undid what had been accepted.
  EXPECT_FALSE(block(enqueue(pool(), "me@x", {"c@muc.x", "bad"}, 30)).has_value());
  EXPECT_EQ(row("c@muc.x"), "none");
}

TEST_F(MamSyncTest, ClaimNextPicksDueJoinedRoomsByFailuresThenAge) {
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"me@x", "away@muc.x", "c@muc.x"}, 1)).has_value());
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"a@muc.x"}, 5)).has_value());
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"b@muc.x"}, 6)).has_value());
  ASSERT_TRUE(block(defer(pool(), "me@x", "c@muc.x", 100)).has_value());  // one failure, waits
  EXPECT_EQ(next(50), (Claimed{"a@muc.x", 0}));
  EXPECT_EQ(next(50), (Claimed{"b@muc.x", 0}));
  EXPECT_EQ(next(50), std::nullopt);  // c waits, the own archive and away are never picked
  EXPECT_EQ(block(next_retry_at(pool(), "me@x")).value(), 100);
  // A back-off ending at 100 is already due at 100, and the claim reports the one failure counted
  // by defer.
  EXPECT_EQ(next(100), (Claimed{"c@muc.x", 1}));
  EXPECT_EQ(block(next_retry_at(pool(), "me@x")).value(), std::nullopt);

  // Released rows go to the end with their failures; a direct claim clears the back-off.
  ASSERT_TRUE(block(release(pool(), "me@x", "a@muc.x", 200)).has_value());
  // The release at 200 replaces the old enqueue time 5, which is what moves the row behind the
  // others.
  EXPECT_EQ(row("a@muc.x"), "200|0|0|0");
  ASSERT_TRUE(block(defer(pool(), "me@x", "b@muc.x", 300)).has_value());
  EXPECT_FALSE(block(claim(pool(), "me@x", "c@muc.x", 201)).value());  // still claimed
  // Succeeds at 201 although defer set the back-off to 300; the enqueue time 6 is kept.
  EXPECT_TRUE(block(claim(pool(), "me@x", "b@muc.x", 201)).value());
  EXPECT_EQ(row("b@muc.x"), "6|201|0|0");
  EXPECT_FALSE(block(claim(pool(), "me@x", "ghost@muc.x", 201)).value());
  ASSERT_TRUE(block(remove(pool(), "me@x", "b@muc.x")).has_value());
  EXPECT_EQ(row("b@muc.x"), "none");
  ASSERT_TRUE(block(release_all_claims(pool())).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM mam_sync_queue WHERE claimed_at != 0"), "0");
}

TEST_F(MamSyncTest, AClaimOlderThanFifteenMinutesIsAbandoned) {
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"a@muc.x"}, 1)).has_value());
  ASSERT_TRUE(block(claim(pool(), "me@x", "a@muc.x", 1000)).value());
  // The claim made at 1000 still holds after exactly 900 seconds and lapses at 901. Taking it over
  // sets a new claim time but counts no failure.
  EXPECT_EQ(next(1000 + 899), std::nullopt);
  EXPECT_EQ(next(1000 + 900), std::nullopt);
  EXPECT_EQ(next(1000 + 901), (Claimed{"a@muc.x", 0}));
  EXPECT_EQ(row("a@muc.x"), "1|1901|0|0");
}

TEST_F(MamSyncTest, TwoConnectionsRacingForOneRoomGiveItToOne) {
  ASSERT_TRUE(block(enqueue(pool(), "me@x", {"a@muc.x"}, 1)).has_value());
  const auto file = connection::database_path(data_dir());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    exec("UPDATE mam_sync_queue SET claimed_at = 0");
    std::atomic<int> ready = 0;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // reallocates under them.
    std::vector<std::optional<Claimed>> won(2);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&, i] {
        auto db = connection::open(file, connection::Role::Write).value();
        // Both threads open their connection first and then wait for each other, so the two claims
        // start as close together as possible.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        won[i] = claim_next(db, "me@x", 100);
      });
    }
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(won[0].has_value() + won[1].has_value(), 1);
  }
}

}  // namespace
}  // namespace tessarin_data::db::mam_sync
