/*
 * Checks how an outgoing message moves through send_status: from Queued, a claim makes it
 * Processing, mark_sending ties it to a stream as Pending, and from there it is confirmed to None,
 * put back to Queued or given up as Failed. The first two tests are plain timing arithmetic. The
 * others use a fixture that inserts rows, forces their state with raw SQL, calls the queue
 * functions on the same store and compares joined column text such as "Queued/6". Time is passed
 * in as an argument, so back-off, slow mode and the age limit are tested at their exact second.
 */
#include "tessarin_data/db/message_queue.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_queue_test {

using namespace test_support;

// The delay is 15 * 2^(attempts - 1) seconds, with attempts below 1 treated as 1 and the result
// capped at 480. Six attempts give 15 * 32 = 480, so the cap is reached exactly there and 9
// attempts wait no longer.
TEST(SendBackoff, DoublesFromFifteenSecondsUpToEightMinutes) {
  const std::pair<std::int64_t, std::int64_t> series[] = {
      {-1, 15}, {0, 15}, {1, 15}, {2, 30}, {3, 60}, {4, 120}, {5, 240}, {6, 480}, {9, 480}};
  for (auto [attempts, seconds] : series) {
    EXPECT_EQ(send_backoff_seconds(attempts), seconds) << attempts;
  }
}

TEST(SendBackoff, DueTestGatesOnSlowModeThenWaitsTheDelay) {
  struct Case {
    // Filled by position in the table below: attempts made, time of the last attempt, slow mode in
    // seconds, time of the last accepted send.
    QueuedTiming row;
    std::int64_t now;
    bool due;
  };
  // Both limits are inclusive. With slow mode 10 and a send accepted at 990, the row is due at
  // 1000; with two attempts, the last at 1000, it is due at 1030. In the last case slow mode 20
  // replaces the longer back-off of 480, giving 1020, while a slow mode of 0 means none and does
  // not shorten the wait.
  const Case cases[] = {
      {{0, std::nullopt, 0, 0}, 0, true},         // never attempted
      {{0, std::nullopt, 10, 995}, 1000, false},  // last accepted 5 s ago, slow mode 10
      {{0, std::nullopt, 10, 990}, 1000, true},
      {{0, std::nullopt, 10, 0}, 1000, true},  // nothing accepted yet
      {{2, 1000, 0, 0}, 1029, false},          // back-off 30
      {{2, 1000, 0, 0}, 1030, true},
      {{6, 1000, 0, 0}, 1479, false},  // back-off 480
      {{6, 1000, 20, 0}, 1020, true},  // slow mode shorter than the back-off
  };
  for (const auto& c : cases) EXPECT_EQ(queued_send_is_due(c.row, c.now), c.due) << c.now;
}

// Gives the tests one room that is marked as a group, and helpers that put rows straight into a
// chosen state, so a test can start in the middle of a send without walking the earlier steps.
class QueueTest : public MessageStoreTest {
 protected:
  // Fixed clock: ages are written as offsets from it, so kNow - 31 is a row 31 seconds old on
  // every run.
  static constexpr std::int64_t kNow = 1'000'000;

  // The room row has to exist before the slow-mode test, whose UPDATE of time_between_sends would
  // otherwise match nothing.
  QueueTest() {
    exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  }

  // An outgoing row in `status` with optional stream position.
  void outgoing(const std::string& chat, const std::string& uid, const std::string& status,
                std::int64_t ts = kNow, const std::string& extra = "") {
    auto m = message(chat, uid, ts);
    m.is_outgoing = true;
    // An ASSERT in a helper leaves just the helper, so after a failed insert the calling test
    // still runs on and reports further mismatches.
    ASSERT_TRUE(insert(m));
    // `extra` is pasted into the SET list directly after the status and must therefore begin with
    // a comma, as in ", sm_seq = 1". The WHERE clause looks at the uid alone, so uids must be
    // unique within a test, across chats too.
    exec("UPDATE messages SET send_status = '" + status + "'" + extra + " WHERE uid = '" + uid +
         "'");
  }
  // Joins status and attempt count, for example "Queued/6". The fallback turns a lookup without a
  // value into an ordinary mismatch instead of an exception.
  std::string state(const std::string& uid) {
    return column(uid, "send_status || '/' || send_attempts").value_or("missing");
  }
  // Runs one sweep with the given live stream and clock. The rows it returns are still Queued
  // afterwards; whoever sends one has to claim it first.
  ResendBatch sweep(std::optional<std::string> stream, std::int64_t now = kNow) {
    return run([&](SQLite::Database& db) { return claim_stale_sends(db, kAccount, stream, now); });
  }
};

TEST_F(QueueTest, ClaimMarkAndAcknowledgeWalkTheStates) {
  outgoing("a@x", "m1", "Queued");
  auto claim = [&](const std::string& uid) {
    return run([&](SQLite::Database& db) { return try_claim_for_send(db, kAccount, uid); });
  };
  EXPECT_EQ(claim("m1"), ClaimOutcome::Claimed);
  // A second claim is refused while the row is Processing, and further down while it is Pending;
  // both report AlreadyPending, so two senders cannot both take the row.
  EXPECT_EQ(claim("m1"), ClaimOutcome::AlreadyPending);
  EXPECT_TRUE(run([&](SQLite::Database& db) {
    return mark_sending(db, kAccount, "m1", std::string("stream-1"));
  }));
  EXPECT_FALSE(run([&](SQLite::Database& db) {
    return mark_sending(db, kAccount, "m1", std::string("stream-1"));  // no longer Processing
  }));
  EXPECT_EQ(claim("m1"), ClaimOutcome::AlreadyPending);
  EXPECT_TRUE(
      run([&](SQLite::Database& db) { return set_sm_seq(db, kAccount, "m1", "stream-1", 7); }));
  // The acknowledged number is inclusive: the row was sent as 7, so 6 leaves it alone and 7
  // confirms it and sets the receipt to Sent.
  EXPECT_TRUE(block(confirm_through(pool(), kAccount, "stream-1", 6)).value().empty());
  EXPECT_EQ(block(confirm_through(pool(), kAccount, "stream-1", 7)).value(),
            (std::vector<ConfirmedSend>{{"m1", "a@x"}}));
  EXPECT_EQ(column("m1", "send_status || '/' || read_receipt"), "None/Sent");
  EXPECT_EQ(claim("m1"), ClaimOutcome::AlreadyConfirmed);

  outgoing("a@x", "f1", "Failed");
  EXPECT_EQ(claim("f1"), ClaimOutcome::NotSendable);
  EXPECT_EQ(claim("nope"), ClaimOutcome::Missing);
  // The row is Queued again, so its client-feedback flag alone makes the claim report Missing.
  exec("UPDATE messages SET is_client_feedback = 1, send_status = 'Queued' WHERE uid = 'f1'");
  EXPECT_EQ(claim("f1"), ClaimOutcome::Missing);
}

TEST_F(QueueTest, AcknowledgedGroupSendsWaitForTheReflection) {
  outgoing("room@muc.x", "g1", "Pending", kNow, ", sm_stream_id = 's', sm_seq = 1");
  outgoing("a@x", "d1", "Pending", kNow, ", sm_stream_id = 's', sm_seq = 2");
  outgoing("a@x", "d2", "Pending", kNow, ", sm_stream_id = 's', sm_seq = 3");
  outgoing("a@x", "o1", "Pending", kNow, ", sm_stream_id = 'other', sm_seq = 3");
  // Acknowledging 2 covers g1 and d1, but just the direct message is confirmed. The group row
  // stays Pending and loses its stream position, which takes it out of reach of the requeues that
  // go by stream.
  auto confirmed = run([&](SQLite::Database& db) { return confirm_through(db, kAccount, "s", 2); });
  EXPECT_EQ(confirmed, (std::vector<ConfirmedSend>{{"d1", "a@x"}}));
  EXPECT_EQ(column("g1", "send_status || '/' || COALESCE(sm_stream_id, 'null')"), "Pending/null");
  // A resumed stream acknowledged only 2: what was sent after goes back to the queue.
  EXPECT_EQ(block(requeue_above(pool(), kAccount, "s", 2)).value(), 1);
  EXPECT_EQ(state("d2"), "Queued/0");
  EXPECT_EQ(state("o1"), "Pending/0");
  auto text = block(load_queued_text(pool(), kAccount, kNow)).value();
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].uid, "d2");
}

TEST_F(QueueTest, SweepRequeuesLostStreamsRetriesAndFailsOldUnconfirmedSends) {
  base::log::LogCapture::instance();
  outgoing("a@x", "lost", "Pending", kNow, ", sm_stream_id = 'old', sm_seq = 1");
  outgoing("b@x", "current", "Pending", kNow, ", sm_stream_id = 'now', sm_seq = 1");
  // The age limit is 30 seconds, exclusive: this row is exactly 30 old and stays, the ones at 31
  // are acted on. Of those, 5 attempts become 6 and the row is queued again, 6 attempts mean
  // Failed with the count unchanged, and a group send fails without a retry.
  outgoing("c@x", "edge", "Pending", kNow - 30);
  outgoing("d@x", "retry", "Pending", kNow - 31, ", send_attempts = 5");
  outgoing("e@x", "limit", "Pending", kNow - 31, ", send_attempts = 6");
  outgoing("room@muc.x", "group", "Pending", kNow - 31);

  auto batch = sweep(std::string("now"));
  EXPECT_EQ(state("lost"), "Queued/0");
  EXPECT_EQ(state("current"), "Pending/0");
  EXPECT_EQ(state("edge"), "Pending/0");
  EXPECT_EQ(state("retry"), "Queued/6");
  EXPECT_EQ(state("limit"), "Failed/6");
  EXPECT_EQ(state("group"), "Failed/0");
  // Only the send of the lost stream is due now; the retried one waits its back-off.
  ASSERT_EQ(batch.text.size(), 1u);
  EXPECT_EQ(batch.text[0].uid, "lost");
  EXPECT_TRUE(batch.media.empty());
  EXPECT_TRUE(base::log::LogCapture::instance().contains(
      "resend: requeued 1 send(s) the server never confirmed"));

  // Without a stream, every send with a stream position goes back.
  sweep(std::nullopt);
  EXPECT_EQ(state("current"), "Queued/0");
  // 480 s after the retry the sixth attempt is due, and once Pending and old again it fails.
  batch = sweep(std::string("now"), kNow + 480);
  EXPECT_EQ(batch.text.size(), 3u);
  exec("UPDATE messages SET send_status = 'Pending' WHERE uid = 'retry'");
  sweep(std::string("now"), kNow + 480);
  EXPECT_EQ(state("retry"), "Failed/6");
}

TEST_F(QueueTest, OneSendPerChatAndTheSlowModeGate) {
  // Inserted first but younger than a-text (100 against 200 seconds old), so ordering by insertion
  // and ordering by time give different answers.
  auto image = message("a@x", "img", kNow - 100);
  image.is_outgoing = true;
  image.msg_type = tessarin_core::enums::MessageType::Image;
  image.media_path = "file:///tmp/a.jpg";
  image.caption = "look";
  ASSERT_TRUE(insert(image));
  exec("UPDATE messages SET send_status = 'Queued' WHERE uid = 'img'");
  outgoing("a@x", "a-text", "Queued", kNow - 200);  // older ts, inserted later
  outgoing("b@x", "b-text", "Queued");
  exec("UPDATE chats SET time_between_sends = 10 WHERE id = 'room@muc.x'");
  // Slow mode is measured from this accepted send: kNow - 5 plus 10 seconds makes the room's next
  // send due at kNow + 5.
  outgoing("room@muc.x", "accepted", "None", kNow - 5);
  outgoing("room@muc.x", "slow", "Queued");

  // Per chat the sweep picks the send that goes first by time, then insertion, text or media:
  // a@x's text is older than the image inserted before it.
  auto batch = sweep(std::string("s"));
  // The image is missing because its chat already has its one send in the batch; the limit spans
  // text and media together.
  ASSERT_EQ(batch.text.size(), 2u);
  EXPECT_EQ(batch.text[0].uid, "a-text");
  EXPECT_EQ(batch.text[1].uid, "b-text");
  EXPECT_TRUE(batch.media.empty());
  // Finishing the text frees the chat for the image. b-text was not claimed, so it is still Queued
  // and comes first in the next batch, ahead of `slow`, which has the same time but was inserted
  // later.
  exec("UPDATE messages SET send_status = 'None' WHERE uid = 'a-text'");
  // Five seconds later the room's slow mode has passed.
  batch = sweep(std::string("s"), kNow + 5);
  ASSERT_EQ(batch.text.size(), 2u);
  EXPECT_EQ(batch.text[1].uid, "slow");
  EXPECT_TRUE(batch.text[1].is_group);
  ASSERT_EQ(batch.media.size(), 1u);
  EXPECT_EQ(batch.media[0].uid, "img");
  EXPECT_EQ(batch.media[0].media_path, "/tmp/a.jpg");
  EXPECT_EQ(batch.media[0].caption, "look");
  exec("UPDATE messages SET send_status = 'Queued' WHERE uid = 'a-text'");
  // The send flow holds a send back while an older one (by time) of its chat is unfinished.
  EXPECT_EQ(run([&](SQLite::Database& db) { return older_unsent_row(db, kAccount, "a@x", "img"); }),
            "a-text");
  EXPECT_EQ(
      run([&](SQLite::Database& db) { return older_unsent_row(db, kAccount, "a@x", "a-text"); }),
      std::nullopt);
  // a@x is listed once although two of its rows are queued, and the room is left out although
  // `slow` is still Queued there.
  EXPECT_EQ(
      run([&](SQLite::Database& db) { return queued_chats_without_encryption(db, kAccount); }),
      (std::vector<std::string>{"a@x", "b@x"}));
}

TEST_F(QueueTest, AResentRowInsertedBeforeAnOlderQueuedOneDoesNotStallTheChat) {
  // The user resends a failed message: it takes the resend time, but keeps its early
  // insertion, ahead of a queued row of the chat whose time is older.
  outgoing("a@x", "resend-1", "Failed", kNow - 300);
  outgoing("a@x", "resend-4", "Queued", kNow - 100);
  outgoing("a@x", "after", "Queued", kNow + 1);
  // Moves the row's time from kNow - 300 to kNow, which places it between resend-4 and `after`
  // although it has the lowest insertion position.
  ASSERT_TRUE(block(requeue_failed(pool(), kAccount, "resend-1", kNow)).value());

  // Each pass sends what the sweep picks, as the send flow does unless an older unfinished
  // send of the chat holds it back.
  std::vector<std::string> sent;
  // Three passes send the three rows and the fourth finds an empty batch and stops; the fifth just
  // bounds the loop. The clock moves a second per pass, well under the 30-second limit, and the
  // rows are marked with the stream the sweep names as live, so nothing already sent is requeued.
  for (int pass = 0; pass < 5; ++pass) {
    const auto batch = sweep(std::string("s"), kNow + pass);
    ASSERT_TRUE(batch.media.empty());
    if (batch.text.empty()) break;
    ASSERT_EQ(batch.text.size(), 1u);
    const std::string uid = batch.text[0].uid;
    // From the second pass on, older rows of the chat are Pending. That they hold nothing back
    // shows that a send handed to the stream no longer counts as unfinished here.
    ASSERT_EQ(run([&](SQLite::Database& db) { return older_unsent_row(db, kAccount, "a@x", uid); }),
              std::nullopt)
        << uid << " is held";
    ASSERT_EQ(run([&](SQLite::Database& db) { return try_claim_for_send(db, kAccount, uid); }),
              ClaimOutcome::Claimed);
    ASSERT_TRUE(run([&](SQLite::Database& db) { return mark_sending(db, kAccount, uid, "s"); }));
    sent.push_back(uid);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"resend-4", "resend-1", "after"}));
  for (const auto& uid : sent) EXPECT_EQ(state(uid), "Pending/0") << uid;
}

TEST_F(QueueTest, OnlyOlderRowsThatALaterAttemptSendsHoldTheChat) {
  // Each older queued row of the chat against a newer send: whether the row holds it. A row
  // the sweep never lists, or that no resend rebuilds, would hold the chat for ever.
  struct Case {
    std::string extra;
    std::string status;
    bool holds;
  };
  // A retracted row stops holding the chat while Queued, since the sweep will not pick it, but
  // holds it while Processing, since its send has already been claimed.
  const Case cases[] = {
      {"", "Queued", true},
      {"", "Processing", true},
      {", retracted = 1", "Queued", false},
      {", is_client_feedback = 1", "Queued", false},
      {", msg_type = 'Location'", "Queued", false},
      {", retracted = 1", "Processing", true},
      {"", "Failed", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A chat of its own for each case (c0@x, c1@x and so on) keeps the rows of one case from
    // holding the send of another.
    const std::string chat = "c" + std::to_string(n++) + "@x";
    outgoing(chat, chat + "-old", c.status, kNow - 10, c.extra);
    outgoing(chat, chat + "-new", "Queued");
    const auto older = run(
        [&](SQLite::Database& db) { return older_unsent_row(db, kAccount, chat, chat + "-new"); });
    EXPECT_EQ(older.has_value(), c.holds) << c.status << c.extra;
    if (!c.holds) continue;
    EXPECT_EQ(older, chat + "-old");
  }
}

TEST_F(QueueTest, ARetractedQueuedRowLetsTheNewerSendOfItsChatGoOut) {
  outgoing("a@x", "retracted", "Queued", kNow - 10, ", retracted = 1");
  outgoing("a@x", "newer", "Queued");
  // The sweep leaves the retracted row out; the newer send is neither held nor skipped.
  const auto batch = sweep(std::string("s"));
  ASSERT_EQ(batch.text.size(), 1u);
  EXPECT_EQ(batch.text[0].uid, "newer");
  EXPECT_EQ(
      run([&](SQLite::Database& db) { return older_unsent_row(db, kAccount, "a@x", "newer"); }),
      std::nullopt);
  EXPECT_EQ(run([&](SQLite::Database& db) { return try_claim_for_send(db, kAccount, "newer"); }),
            ClaimOutcome::Claimed);
  // The sweep passes over the retracted row without failing or otherwise changing it.
  EXPECT_EQ(state("retracted"), "Queued/0");
}

TEST_F(QueueTest, EchoConfirmsOnlyOwnRowsOfItsChatAndNeverLowersTheReceipt) {
  outgoing("a@x", "local-1", "Pending");
  exec("UPDATE messages SET read_receipt = 'Read', origin_id = 'o-1' WHERE uid = 'local-1'");
  outgoing("b@x", "local-2", "Pending");
  // Same origin id in another chat: the echo for a@x must leave this row Pending.
  exec("UPDATE messages SET origin_id = 'o-1' WHERE uid = 'local-2'");
  ASSERT_TRUE(insert(message("a@x", "incoming-o-1")));
  exec("UPDATE messages SET origin_id = 'o-2' WHERE uid = 'incoming-o-1'");

  // The echo has no uid, so the local row has to be found through its origin id within the chat.
  auto echo = message("a@x", "");
  echo.stanza_id = "server-1";
  echo.origin_id = "o-1";
  echo.is_from_archive = true;
  EXPECT_TRUE(block(confirm_outgoing_message(pool(), kAccount, echo,
                                             tessarin_core::enums::ReadReceipt::Sent))
                  .value());
  // The status is settled and the server's id and archive flag are taken over, but the receipt
  // stays Read although Sent was passed in.
  EXPECT_EQ(column("local-1",
                   "send_status || '/' || read_receipt || '/' || stanza_id || '/' ||"
                   " is_from_archive"),
            "None/Read/server-1/1");
  EXPECT_EQ(column("local-2", "send_status || '/' || stanza_id"), "Pending/");
  echo.is_from_archive = false;
  echo.origin_id = "o-2";
  echo.stanza_id = "";
  EXPECT_FALSE(run([&](SQLite::Database& db) {
    return confirm_outgoing_message(db, kAccount, echo, tessarin_core::enums::ReadReceipt::Sent);
  }));  // the only row with o-2 is incoming
  EXPECT_FALSE(run([&](SQLite::Database& db) {
    return confirm_outgoing_message(db, kAccount, message("a@x", ""),
                                    tessarin_core::enums::ReadReceipt::Sent);
  }));
  // The later echoes had the archive flag off and matched no row, so the value from the first one
  // stands.
  EXPECT_EQ(column("local-1", "is_from_archive"), "1");
}

TEST_F(QueueTest, BouncesResendsAndRestartRequeues) {
  // With 4 attempts on record, the first bounce still puts the row back in the queue and the next
  // one fails it.
  outgoing("a@x", "b1", "Pending", kNow, ", sm_stream_id = 's', sm_seq = 4, send_attempts = 4");
  exec("UPDATE messages SET stanza_id = 'st-b1' WHERE uid = 'b1'");
  auto bounce = [&](const std::string& stanza_id, const std::string& origin_id) {
    return run([&](SQLite::Database& db) {
      return bounce_send(db, kAccount, stanza_id, origin_id, kNow);
    });
  };
  EXPECT_EQ(bounce("st-b1", ""),
            (std::vector<BouncedSend>{{"b1", tessarin_core::enums::SendStatus::Queued}}));
  // A requeued bounce drops its stream position, so a later acknowledgement of that stream cannot
  // confirm it, and is stamped with the bounce time, from which the back-off runs.
  EXPECT_EQ(column("b1", "COALESCE(sm_stream_id, 'null') || '/' || last_send_attempt_at"),
            "null/1000000");
  exec("UPDATE messages SET send_status = 'Pending' WHERE uid = 'b1'");
  EXPECT_EQ(bounce("", "b1"),
            (std::vector<BouncedSend>{{"b1", tessarin_core::enums::SendStatus::Failed}}));
  // A resend by the user starts afresh: attempts return to 0, the last attempt is cleared so no
  // back-off applies, and the row takes the new time 1000009.
  EXPECT_TRUE(block(requeue_failed(pool(), kAccount, "b1", kNow + 9)).value());
  EXPECT_EQ(column("b1",
                   "send_status || '/' || send_attempts || '/' || ts || '/' ||"
                   " COALESCE(last_send_attempt_at, 'null')"),
            "Queued/0/1000009/null");

  outgoing("a@x", "p1", "Processing");
  // Takes no account and returns the number of rows changed. A row left in Processing goes back
  // without an attempt being counted.
  EXPECT_EQ(block(requeue_interrupted_sends(pool())).value(), 1);
  EXPECT_EQ(state("p1"), "Queued/0");
  exec("UPDATE messages SET send_status = 'Pending' WHERE uid = 'p1'");
  EXPECT_TRUE(block(requeue_if_pending(pool(), kAccount, "p1")).value());
  EXPECT_FALSE(block(requeue_if_pending(pool(), kAccount, "p1")).value());
  ASSERT_TRUE(
      block(update_send_status(pool(), kAccount, "p1", tessarin_core::enums::SendStatus::Failed))
          .has_value());
  // Only a send still on its way counts an attempt or is settled.
  EXPECT_EQ(run([&](SQLite::Database& db) { return count_send_attempt(db, kAccount, "p1", 5); }),
            std::nullopt);
  EXPECT_FALSE(run([&](SQLite::Database& db) {
    return settle_in_flight_send(db, kAccount, "p1", tessarin_core::enums::SendStatus::Queued);
  }));
  exec("UPDATE messages SET send_status = 'Processing' WHERE uid = 'p1'");
  // Returns the new count. Settling the row to Queued afterwards keeps that count, hence
  // "Queued/1".
  EXPECT_EQ(run([&](SQLite::Database& db) { return count_send_attempt(db, kAccount, "p1", 5); }),
            1);
  EXPECT_TRUE(run([&](SQLite::Database& db) {
    return settle_in_flight_send(db, kAccount, "p1", tessarin_core::enums::SendStatus::Queued);
  }));
  EXPECT_EQ(state("p1"), "Queued/1");
}

TEST_F(QueueTest, OwnMessageTest) {
  outgoing("a@x", "own", "None");
  ASSERT_TRUE(insert(message("room@muc.x", "by-nick", 100, "mynick")));
  ASSERT_TRUE(insert(message("a@x", "theirs", 100, "a@x")));
  struct Case {
    std::string nick, id;
    bool mine;
  };
  // An outgoing row is ours whatever the nick. A received one is ours just when its sender name
  // equals the given nick, so an empty nick does not claim by-nick. An empty id gives false rather
  // than an error.
  const Case cases[] = {{"", "own", true},
                        {"mynick", "by-nick", true},
                        {"", "by-nick", false},
                        {"mynick", "theirs", false},
                        {"mynick", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(block(message_is_from_me(pool(), kAccount, c.nick, c.id)).value(), c.mine) << c.id;
  }
}

}  // namespace message_queue_test
}  // namespace
}  // namespace tessarin_data::db::message
