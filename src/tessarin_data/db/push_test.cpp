/*
 * Runs the push stores against a test database and checks both what their functions return and,
 * through direct SQL, what the tables hold. Rows that the stores would not write themselves, such
 * as odd flag pairs, chosen creation times or an unknown writer, are inserted by SQL first. The
 * fixtures wrap the asynchronous calls in block(), so the tests read as plain sequences in which
 * later checks build on earlier writes.
 */
#include "tessarin_data/db/push.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/push_muc.hpp"
#include "tessarin_data/db/push_omemo.hpp"
#include "tessarin_data/db/push_raw.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::push {
namespace {
namespace push_test {

class PushTest : public test_support::DatabaseTest {
 protected:
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not the
  // calling test, which runs on with the failure recorded.
  void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(block(app_state::set(pool(), key, value)).has_value());
  }
  ValidationStatus status(const std::string& token) {
    return block(load_validation_state(pool(), token)).value();
  }
  PushAccountState state() { return block(load_account_state(pool(), "me@x")).value(); }
};

TEST(PushWordsTest, FingerprintsAndValidationWords) {
  EXPECT_EQ(token_fingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The bytes are hashed as given, without folding case, so tokens that differ in case have
  // different fingerprints.
  EXPECT_NE(token_fingerprint("Token"), token_fingerprint("token"));
  // The last two words differ from "validated" by a capital letter and by a trailing space; both
  // must fall back to NotConfigured instead of failing or matching loosely.
  const std::pair<const char*, PushValidationState> words[] = {
      {"awaiting_validation", PushValidationState::AwaitingValidation},
      {"validated", PushValidationState::Validated},
      {"awaiting_validation_with_error", PushValidationState::AwaitingValidationWithError},
      {"not_configured", PushValidationState::NotConfigured},
      {"", PushValidationState::NotConfigured},
      {"Validated", PushValidationState::NotConfigured},
      {"validated ", PushValidationState::NotConfigured},
  };
  for (const auto& [word, expected] : words) {
    EXPECT_EQ(validation_state_from_str(word), expected) << word;
  }
}

TEST_F(PushTest, AccountStatesReadTheirFlags) {
  EXPECT_EQ(state(), PushAccountState::Disabled);
  // Follows the load above on purpose: reading the state of an unknown account must not create a
  // row.
  EXPECT_FALSE(block(has_account_states(pool())).value());

  // save_account_state does not write the pair (1, 0), so it is inserted directly. It shows that
  // the clean-up flag decides alone, even when push is marked as off.
  exec(
      "INSERT INTO push_account_state (account, cleanup_required, xmpp_push_enabled,"
      " updated_at) VALUES ('me@x', 1, 0, 0)");
  EXPECT_EQ(state(), PushAccountState::CleanupRequired);
  EXPECT_TRUE(block(any_cleanup_required(pool())).value());

  // Saves over the row inserted above, so this goes through the conflict branch and must reset
  // cleanup_required from 1 to 0.
  ASSERT_TRUE(block(save_account_state(pool(), "me@x", PushAccountState::Enabled)).has_value());
  EXPECT_EQ(state(), PushAccountState::Enabled);
  EXPECT_FALSE(block(any_cleanup_required(pool())).value());
  EXPECT_TRUE(block(has_account_states(pool())).value());

  ASSERT_TRUE(
      block(save_account_state(pool(), "me@x", PushAccountState::CleanupRequired)).has_value());
  // Joins three columns into one text: both flags are 1 for CleanupRequired, and the comparison
  // gives 1 because saving replaced the inserted time 0. The query has no WHERE, so it also relies
  // on the saves having kept a single row.
  EXPECT_EQ(query_text("SELECT cleanup_required || xmpp_push_enabled || (updated_at > 0)"
                       " FROM push_account_state"),
            "111");
}

TEST_F(PushTest, AValidationStateBelongsToOneToken) {
  EXPECT_EQ(status("A"), ValidationStatus());
  // The keys are spelled out here instead of taken from the header's constants, so changing a
  // stored key name makes this test fail.
  store("push_validation_token", token_fingerprint("A"));
  EXPECT_EQ(status("A"), ValidationStatus());  // no state row, no message row

  store("push_validation_state", "validated");
  store("push_validation_message", "ok by the service");
  EXPECT_EQ(status("A"), (ValidationStatus{PushValidationState::Validated, "ok by the service"}));
  // The same stored state and message are hidden from token "B", whose fingerprint does not match.
  EXPECT_EQ(status("B"), ValidationStatus());

  // The fingerprint still matches, so this reaches the word itself, which is compared with its
  // case.
  store("push_validation_state", "VALIDATED");
  EXPECT_EQ(status("A").state, PushValidationState::NotConfigured);

  // Puts a valid state back, so that clearing has something to undo.
  store("push_validation_state", "validated");
  ASSERT_TRUE(block(clear_validation_state(pool())).has_value());
  EXPECT_EQ(status("A"), ValidationStatus());
  // status() already gives the default once the fingerprint is gone, so the keys are read directly
  // to show that the state was overwritten too.
  EXPECT_EQ(block(app_state::get(pool(), "push_validation_state")).value(), "not_configured");
  EXPECT_EQ(block(app_state::get(pool(), "push_validation_token")).value(), "");
}

TEST_F(PushTest, GatewaysAreReplacedAndReadPerAccountInOrder) {
  // The input is unsorted and names "sms.x" twice; the result below must be sorted and hold it
  // once.
  ASSERT_TRUE(block(replace_gateways(pool(), "me@x", {"sms.x", "irc.x", "sms.x"})).has_value());
  ASSERT_TRUE(block(replace_gateways(pool(), "other@x", {"aaa.x"})).has_value());
  EXPECT_EQ(block(load_gateways(pool(), "me@x")).value(),
            (std::vector<std::string>{"irc.x", "sms.x"}));
  // The new list shares no domain with the old one, so both old rows must go, while the row of
  // "other@x" must survive the delete.
  ASSERT_TRUE(block(replace_gateways(pool(), "me@x", {"tg.x"})).has_value());
  EXPECT_EQ(block(load_gateways(pool(), "me@x")).value(), (std::vector<std::string>{"tg.x"}));
  EXPECT_EQ(block(load_gateways(pool(), "other@x")).value(), (std::vector<std::string>{"aaa.x"}));
}

class PushRawTest : public PushTest {
 protected:
  // The values are given by position and must follow the members of PendingInsert: uid, chat_id,
  // sender_name, stanza_xml, direction, writer. The stanza contains the uid, so a test can tell
  // whose contents a row holds.
  static push_raw::PendingInsert entry(const std::string& uid) {
    return {uid,        "friend@x",
            "",         "<message id='" + uid + "'/>",
            "incoming", push_raw::RawStanzaWriter::Session};
  }
  std::int64_t store_batch(std::vector<push_raw::PendingInsert> entries) {
    return block(push_raw::store_pending_batch(pool(), "me@x", std::move(entries))).value();
  }
};

TEST_F(PushRawTest, StoringSkipsKnownUidsAndCountsOnlyNewRows) {
  EXPECT_EQ(store_batch({}), 0);
  EXPECT_EQ(store_batch({entry("a")}), 1);
  // Same uid with different contents, to tell a skipped insert from an overwriting one.
  auto changed = entry("a");
  changed.stanza_xml = "<changed/>";
  // The known uid stands in the middle: two of three are counted, and "c" shows that the skip does
  // not end the batch.
  EXPECT_EQ(store_batch({entry("b"), changed, entry("c")}), 2);
  EXPECT_EQ(block(push_raw::count_pending(pool(), "me@x")).value(), 3);
  EXPECT_EQ(query_text("SELECT stanza_xml FROM push_raw_stanzas WHERE uid = 'a'"),
            "<message id='a'/>");
  EXPECT_EQ(query_text("SELECT writer FROM push_raw_stanzas WHERE uid = 'b'"), "session");
}

TEST_F(PushRawTest, PendingRowsComeOldestFirstUpToTheLimit) {
  // u0 to u9 are inserted first but carry the later time 500; u10 to u59 are the 50 rows created
  // at 100. Ordering by insertion alone would therefore start with u0, and a limit of 50 must
  // return exactly the older group.
  for (int i = 0; i < 60; ++i) {
    exec(
        "INSERT INTO push_raw_stanzas (account, uid, chat_id, stanza_xml, created_at, writer,"
        " attempts) VALUES ('me@x', 'u" +
        std::to_string(i) + "', 'c@x', '<x/>', " + std::to_string(i < 10 ? 500 : 100) +
        ", 'push', 2)");
  }
  auto batch = block(push_raw::load_pending_batch(pool(), "me@x", 50)).value();
  ASSERT_EQ(batch.size(), 50u);
  EXPECT_EQ(batch.front().uid, "u10");  // created at 100, inserted first among those
  // Index 49 is the last of the 50 rows with equal time, so both ends together check that ties are
  // resolved by insertion.
  EXPECT_EQ(batch[49].uid, "u59");
  EXPECT_EQ(batch.front().attempts, 2);
  EXPECT_EQ(batch.front().writer, push_raw::RawStanzaWriter::Push);
}

TEST_F(PushRawTest, ProcessedRowsAreMarkedLoadedBeforeTheCutoffAndDeleted) {
  store_batch({entry("a"), entry("b")});
  // "gone" has no row; the update matches nothing for it, and the batch must still succeed and
  // mark "a".
  ASSERT_TRUE(block(push_raw::mark_processed_batch(pool(), "me@x", {"a", "gone"}, 99)).has_value());
  ASSERT_TRUE(block(push_raw::mark_processed_batch(pool(), "me@x", {"b"}, 100)).has_value());
  // The cutoff equals the time of "b", so the strict comparison returns "a", processed at 99, and
  // leaves "b" out.
  auto before = block(push_raw::load_processed_before(pool(), "me@x", 100)).value();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].uid, "a");
  EXPECT_EQ(before[0].direction, "incoming");
  // Both rows are processed but still stored; the count must leave them out before they are
  // deleted below.
  EXPECT_EQ(block(push_raw::count_pending(pool(), "me@x")).value(), 0);

  ASSERT_TRUE(block(push_raw::delete_by_uids(pool(), "me@x", {"a", "b"})).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM push_raw_stanzas"), "0");
}

TEST_F(PushRawTest, AnUnknownWriterFailsTheLoad) {
  // The table's check refuses unknown writers; a broken file may still hold one.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO push_raw_stanzas (account, uid, chat_id, stanza_xml, writer)"
      " VALUES ('me@x', 'u', 'c@x', '<x/>', 'helper');"
      "PRAGMA ignore_check_constraints = OFF;");
  // The error must reach the caller as a failed result quoting the stored word, not as an empty
  // list or a row with the default writer.
  auto loaded = block(push_raw::load_pending_batch(pool(), "me@x", 10));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), R"(invalid value "helper" for enum RawStanzaWriter)");
}

TEST_F(PushTest, CatchupAndAnnounceQueuesKeepInsertionOrder) {
  // The rows cover three cases: rooms out of alphabetical order, an empty room that is not a JID,
  // and a room of another account. Two of the four are expected from the load.
  exec(
      "INSERT INTO push_muc_catchup_queue (account, room_jid, nick) VALUES"
      " ('me@x', 'b@muc.x', 'me'), ('me@x', '', 'me'), ('me@x', 'a@muc.x', 'me2'),"
      " ('other@x', 'c@muc.x', 'o')");
  auto queue = block(push_muc::load_catchup_queue(pool(), "me@x")).value();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].room.str(), "b@muc.x");
  EXPECT_EQ(queue[1].nick, "me2");
  ASSERT_TRUE(block(push_muc::remove_catchup(pool(), "me@x", "b@muc.x")).has_value());
  // Three rows belonged to the account and one was removed. The load skips the empty room, so the
  // table is counted directly.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM push_muc_catchup_queue WHERE account = 'me@x'"),
            "2");  // the empty room stays

  // "z@x" is inserted before "a@x", so sorting by name would give a different order from the one
  // expected.
  exec(
      "INSERT INTO push_omemo_announce_queue (account, peer_jid, namespace) VALUES"
      " ('me@x', 'z@x', 'urn:xmpp:omemo:2'), ('me@x', 'a@x', 'eu.siacs.conversations.axolotl')");
  auto peers = block(push_omemo::load_announce_queue(pool(), "me@x")).value();
  EXPECT_EQ(peers, (std::vector<push_omemo::AnnouncePeer>{
                       {"z@x", "urn:xmpp:omemo:2"}, {"a@x", "eu.siacs.conversations.axolotl"}}));
  // Peer and namespace both match the first row; the other entry must remain.
  ASSERT_TRUE(block(push_omemo::remove_announce_peer(pool(), "me@x", "z@x", "urn:xmpp:omemo:2"))
                  .has_value());
  EXPECT_EQ(block(push_omemo::load_announce_queue(pool(), "me@x")).value().size(), 1u);
}

}  // namespace push_test
}  // namespace
}  // namespace tessarin_data::db::push
