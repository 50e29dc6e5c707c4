// The migrations that change stored rows, each run over a database seeded at the version
// before it.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "tessarin_data/db/migrator.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Pairs a query with the rows it must return once the migration has run. A case holds several when
// the change reaches more than one place: version 83 checks the new ranges, then the sync queue,
// then that `mam_state` and `mam_verify_queue` no longer exist.
struct Check {
  // Results are compared in order, so a query that yields more than one row needs an ORDER BY that
  // fixes their sequence.
  std::string query;
  // One inner vector per row, with its columns in SELECT order and as the text that rows()
  // produces. An integer 7 is written "7", a real 3.5 "3.5", a NULL "NULL" and an empty text "".
  Rows expected;
};

// Describes the migration that leads from version - 1 to version. The seed is written against the
// older layout and the checks against the newer one, so the two may use different columns: at
// version 14 the seed fills `chats.autojoin`, and a check then counts that column as gone.
struct DataCase {
  std::string name;
  std::int64_t version;
  // May hold several statements. Rows that must change sit beside near misses that must not. At
  // version 2, m1 is encrypted in a chat set to omemo2 and takes that mode; m3 sits in a plaintext
  // chat, m4 in a chat without a setting and m6 under another account, and all three fall back to
  // omemo_legacy; m5 was plaintext and stays so.
  std::string seed;
  // Run in order after the migration. At version 78 they show that idle@muc closes because just
  // b@x autojoins it, zero@muc because a last_ts of 0 counts like NULL, and manual@muc because its
  // bookmark has autojoin 0. An autojoin bookmark, a last_ts of 5, two unread messages or a draft,
  // even an empty one, each keep a room open.
  std::vector<Check> checks;
};

// Names the case in test output.
void PrintTo(const DataCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs a query to its end and renders each value as text, so that one comparison serves integer,
// real and text columns alike. A query without results gives an empty Rows. Bad SQL throws
// SQLite::Exception, which fails the calling test.
Rows rows(SQLite::Database& db, const std::string& query) {
  Rows out;
  SQLite::Statement statement(db, query);
  while (statement.executeStep()) {
    std::vector<std::string> row;
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      const SQLite::Column column = statement.getColumn(i);
      // NULL is tested first because getString() would give an empty string for it too. The
      // difference counts at version 14, where r1@muc is seeded with a NULL room nick and its
      // bookmark must hold empty text, shown as "" and not as "NULL".
      row.push_back(column.isNull() ? "NULL" : column.getString());
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Brings the database up to a version and may be called again on the same database: the migrator
// skips what its ledger already records, so a call with 13 followed by one with 14 runs just
// version 14 the second time. ASSERT_TRUE needs a function that returns void.
void migrate_through(SQLite::Database& db, std::int64_t version) {
  const auto result = migrator::run(db, test_support::migrations_through(version));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
}

// A time written by a migration as "now" reads as 1 when it lies within the last minute.
constexpr const char* kRecent = "BETWEEN unixepoch() - 60 AND unixepoch()";

// Lists the cases in ascending version order. Several seeds repeat a chat or contact id under b@x
// to prove that the migration matches on account as well as id. At version 66, r@muc gets a
// latest_ts of 8 from the messages of a@x at 3 and 8, not 99 from b@x; the personal archive a@x
// stays at 0, although its account has a message at 50; and the occupant archive r@muc/nick
// disappears.
const std::vector<DataCase>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. At version 18, c1@x has two messages at time 9, and the larger rowid, 3, wins with
  // 'newer'; c2@x has an empty preview, which counts as missing like NULL; c3@x keeps its text. At
  // version 55, a highest prekey of 17 makes the next id 18, while an account and namespace
  // without prekeys get 101.
  static const std::vector<DataCase> all = {
      {"EncryptedMessagesTakeTheirChatsMode",
       2,
       R"(INSERT INTO chat_encryption (account, chat_id, mode) VALUES
              ('a@x', 'c1@x', 'omemo2'), ('a@x', 'c2@x', 'plaintext'),
              ('a@x', 'c4@x', 'omemo_legacy');
          INSERT INTO messages (uid, account, chat_id, encryption_state) VALUES
              ('m1', 'a@x', 'c1@x', 'Encrypted'), ('m2', 'a@x', 'c1@x', 'DecryptionError'),
              ('m3', 'a@x', 'c2@x', 'Encrypted'), ('m4', 'a@x', 'c3@x', 'Encrypted'),
              ('m5', 'a@x', 'c1@x', 'Plaintext'), ('m6', 'b@x', 'c1@x', 'Encrypted'),
              ('m7', 'a@x', 'c4@x', 'DecryptionError');)",
       {{"SELECT uid, encryption_mode FROM messages ORDER BY uid",
         {{"m1", "omemo2"},
          {"m2", "omemo2"},
          {"m3", "omemo_legacy"},
          {"m4", "omemo_legacy"},
          {"m5", "plaintext"},
          {"m6", "omemo_legacy"},
          {"m7", "omemo_legacy"}}}}},
      {"ResetForgetsNegativeServiceEntries",
       4,
       R"(INSERT INTO entity_service (account, entity, is_service) VALUES
              ('a@x', 'gw@x', 1), ('a@x', 'bob@x', 0);)",
       {{"SELECT entity FROM entity_service", {{"gw@x"}}}}},
      {"SecondResetForgetsEveryServiceEntry",
       6,
       "INSERT INTO entity_service (account, entity, is_service) VALUES ('a@x', 'gw@x', 1);",
       {{"SELECT count(*) FROM entity_service", {{"0"}}}}},
      {"ThirdResetForgetsEveryServiceEntry",
       7,
       "INSERT INTO entity_service (account, entity, is_service) VALUES ('a@x', 'gw@x', 1);",
       {{"SELECT count(*) FROM entity_service", {{"0"}}}}},
      {"FourthResetForgetsEveryServiceEntry",
       8,
       "INSERT INTO entity_service (account, entity, is_service) VALUES ('a@x', 'gw@x', 1);",
       {{"SELECT count(*) FROM entity_service", {{"0"}}}}},
      {"AutojoinedRoomsBecomeBookmarks",
       14,
       R"(INSERT INTO chats (id, account, name, is_group, autojoin, room_nick) VALUES
              ('r1@muc', 'a@x', 'Room one', 1, 1, NULL),
              ('r2@muc', 'a@x', 'Room two', 1, 1, 'me'),
              ('r3@muc', 'a@x', 'Room three', 1, 0, 'me'),
              ('bob@x', 'a@x', 'Bob', 0, 1, NULL),
              ('r4@muc', 'b@x', '', 1, 1, 'nick');
          INSERT INTO bookmarks (account, room_jid, nick, autojoin, name) VALUES
              ('a@x', 'r2@muc', 'kept', 0, 'Kept name');)",
       {{"SELECT account, room_jid, nick, autojoin, name FROM bookmarks ORDER BY room_jid",
         {{"a@x", "r1@muc", "", "1", "Room one"},
          {"a@x", "r2@muc", "kept", "0", "Kept name"},
          {"b@x", "r4@muc", "nick", "1", ""}}},
        {"SELECT count(*) FROM pragma_table_info('chats') WHERE name IN ('joined', 'autojoin')",
         {{"0"}}}}},
      {"ChatsAndMessagesAreRekeyedPerAccount",
       17,
       R"(INSERT INTO chats (id, account, name, last_read_ts) VALUES
              ('bob@x', 'a@x', 'Bob', 7), ('carol@x', 'b@x', 'Carol', 0);
          INSERT INTO messages (rowid, uid, account, chat_id, body, ts) VALUES
              (10, 'm1', 'a@x', 'bob@x', 'hi', 1), (20, 'm2', 'b@x', 'carol@x', 'yo', 2);
          INSERT INTO push_muc_rooms (room_jid, nick) VALUES ('r@muc', 'me');
          INSERT INTO push_muc_rejoin_queue (room_jid, nick) VALUES ('r@muc', 'me');
          INSERT INTO push_gateways (domain) VALUES ('gw.x');)",
       {{"SELECT account, id, name, last_read_ts FROM chats ORDER BY account",
         {{"a@x", "bob@x", "Bob", "7"}, {"b@x", "carol@x", "Carol", "0"}}},
        {"SELECT rowid, account, uid, chat_id, body, ts FROM messages ORDER BY rowid",
         {{"10", "a@x", "m1", "bob@x", "hi", "1"}, {"20", "b@x", "m2", "carol@x", "yo", "2"}}},
        {"SELECT (SELECT count(*) FROM push_muc_rooms), (SELECT count(*) FROM "
         "push_muc_rejoin_queue), (SELECT count(*) FROM push_gateways)",
         {{"0", "0", "0"}}}}},
      {"EmptyChatPreviewsTakeTheNewestMessage",
       18,
       R"(INSERT INTO chats (id, account, last_message, last_ts, last_message_type) VALUES
              ('c1@x', 'a@x', NULL, NULL, NULL), ('c2@x', 'a@x', '', 3, 'Text'),
              ('c3@x', 'a@x', 'keep', 4, 'Text'), ('c4@x', 'a@x', NULL, NULL, NULL);
          INSERT INTO messages (rowid, uid, account, chat_id, body, ts, msg_type) VALUES
              (1, 'm1', 'a@x', 'c1@x', 'old', 5, 'Text'),
              (3, 'm2', 'a@x', 'c1@x', 'newer', 9, 'Image'),
              (2, 'm3', 'a@x', 'c1@x', 'new', 9, 'Text'),
              (4, 'm4', 'a@x', 'c2@x', 'only', 6, 'Voice'),
              (5, 'm5', 'a@x', 'c3@x', 'ignored', 8, 'Text'),
              (6, 'm6', 'b@x', 'c4@x', 'other account', 8, 'Text');)",
       {{"SELECT id, coalesce(last_message, 'NULL'), coalesce(last_ts, 'NULL'),"
         " coalesce(last_message_type, 'NULL') FROM chats ORDER BY id",
         {{"c1@x", "newer", "9", "Image"},
          {"c2@x", "only", "6", "Voice"},
          {"c3@x", "keep", "4", "Text"},
          {"c4@x", "NULL", "NULL", "NULL"}}}}},
      {"HourlyUsageRowsBecomeUnclassified",
       31,
       R"(INSERT INTO data_usage_hourly
              (account, bucket_start, transport, direction, category, bytes, events)
          VALUES ('a@x', 3600, 'xmpp', 'in', 'chat', 100, 2);)",
       {{"SELECT account, bucket_start, transport, direction, category, operation, peer_id,"
         " peer_kind, bytes, events FROM data_usage_hourly",
         {{"a@x", "3600", "xmpp", "in", "chat", "unclassified", "", "unattributed", "100", "2"}}}}},
      {"PushUsageStanzasGoAndRawStanzasGainTheirDefaults",
       33,
       R"(INSERT INTO push_usage_stanzas (account, uid, direction, bytes)
              VALUES ('a@x', 'u1', 'out', 10);
          INSERT INTO push_raw_stanzas (account, uid, chat_id, stanza_xml)
              VALUES ('a@x', 'u1', 'bob@x', '<message/>');)",
       {{"SELECT uid, direction, writer, (SELECT count(*) FROM sqlite_master"
         " WHERE name = 'push_usage_stanzas') FROM push_raw_stanzas",
         {{"u1", "incoming", "session", "0"}}}}},
      {"UsageRollupsSumTheHourlyRows",
       41,
       R"(INSERT INTO data_usage_hourly (account, bucket_start, transport, direction, category,
              operation, peer_id, peer_kind, bytes, events) VALUES
              ('a@x', 0, 'xmpp', 'in', 'chat', 'message', 'bob@x', 'contact', 10, 1),
              ('a@x', 0, 'xmpp', 'in', 'chat', 'receipt', 'bob@x', 'contact', 5, 2),
              ('a@x', 0, 'http', 'in', 'media', 'download', 'bob@x', 'contact', 100, 1),
              ('a@x', 3600, 'xmpp', 'out', 'chat', 'message', '', 'unattributed', 7, 1);)",
       {{"SELECT account, bucket_start, transport, direction, category, bytes, events"
         " FROM data_usage_category ORDER BY bucket_start, transport",
         {{"a@x", "0", "http", "in", "media", "100", "1"},
          {"a@x", "0", "xmpp", "in", "chat", "15", "3"},
          {"a@x", "3600", "xmpp", "out", "chat", "7", "1"}}},
        {"SELECT account, bucket_start, peer_id, peer_kind, direction, bytes, events"
         " FROM data_usage_peer ORDER BY bucket_start",
         {{"a@x", "0", "bob@x", "contact", "in", "115", "4"},
          {"a@x", "3600", "", "unattributed", "out", "7", "1"}}}}},
      {"SessionRepairsStartAfresh",
       52,
       R"(INSERT INTO omemo_session_health
              (account, namespace, contact_jid, device_id, failure_count, last_repair_ts)
          VALUES ('a@x', 'urn:xmpp:omemo:2', 'bob@x', 1, 1, 50);)",
       {{"SELECT failure_count, last_repair_ts, last_failed_fetch_ts FROM omemo_session_health",
         {{"0", "50", "0"}}}}},
      {"MutedChatsAreNeverNotified",
       53,
       R"(INSERT INTO chats (id, account, muted) VALUES ('c1@x', 'a@x', 1), ('c2@x', 'a@x', 0);)",
       {{"SELECT id, coalesce(notification_setting, 'NULL') FROM chats ORDER BY id",
         {{"c1@x", "never"}, {"c2@x", "NULL"}}}}},
      {"NextPrekeyIdFollowsTheStoredPrekeys",
       55,
       R"(INSERT INTO omemo_own (account, namespace, device_id, identity_key_pair, registration_id)
          VALUES ('a@x', 'ns1', 1, x'00', 1), ('a@x', 'ns2', 2, x'00', 1),
                 ('b@x', 'ns1', 3, x'00', 1);
          INSERT INTO omemo_prekeys (account, namespace, prekey_id, record) VALUES
              ('a@x', 'ns1', 17, x'00'), ('a@x', 'ns1', 5, x'00'), ('b@x', 'ns1', 3, x'00'),
              ('b@x', 'ns2', 90, x'00');)",
       {{"SELECT account, namespace, next_prekey_id FROM omemo_own ORDER BY account, namespace",
         {{"a@x", "ns1", "18"}, {"a@x", "ns2", "101"}, {"b@x", "ns1", "4"}}}}},
      {"ArchiveStatesDropOccupantsAndLearnTheirNewestTime",
       66,
       R"(INSERT INTO mam_state (account, archive_jid, oldest_stanza_id, latest_stanza_id) VALUES
              ('a@x', 'r@muc', 's1', 's2'), ('a@x', 'a@x', 'p1', 'p2'),
              ('a@x', 'r@muc/nick', 'o1', 'o2');
          INSERT INTO messages (uid, account, chat_id, ts) VALUES
              ('m1', 'a@x', 'r@muc', 3), ('m2', 'a@x', 'r@muc', 8), ('m3', 'b@x', 'r@muc', 99),
              ('m4', 'a@x', 'bob@x', 50);)",
       {{"SELECT archive_jid, latest_ts, window_complete, verified_at, unstored_count"
         " FROM mam_state ORDER BY archive_jid",
         {{"a@x", "0", "0", "0", "0"}, {"r@muc", "8", "0", "0", "0"}}},
        {"SELECT count(*) FROM mam_verify_queue", {{"0"}}}}},
      {"ChatNamesStopCopyingTheRoster",
       68,
       R"(INSERT INTO roster (account, jid, name) VALUES
              ('a@x', 'bob@x', 'Bob'), ('a@x', 'carol@x', 'Caroline'), ('a@x', 'r@muc', 'Room');
          INSERT INTO chats (id, account, name, is_group) VALUES
              ('bob@x', 'a@x', 'Bob', 0), ('carol@x', 'a@x', 'Carol', 0),
              ('r@muc', 'a@x', 'Room', 1), ('dave@x', 'a@x', 'Dave', 0),
              ('bob@x', 'b@x', 'Bob', 0);)",
       {{"SELECT account, id, name FROM chats ORDER BY account, id",
         {{"a@x", "bob@x", ""},
          {"a@x", "carol@x", "Carol"},
          {"a@x", "dave@x", "Dave"},
          {"a@x", "r@muc", "Room"},
          {"b@x", "bob@x", "Bob"}}},
        {"SELECT jid, local_nick, remote_nick, groups_json FROM roster WHERE jid = 'bob@x'",
         {{"bob@x", "", "", ""}}}}},
      {"OwnLocationIsNoContactLocation",
       72,
       R"(INSERT INTO contact_location (account, jid, latitude, longitude) VALUES
              ('a@x', 'a@x', 1.5, 2.5), ('a@x', 'bob@x', 3.5, 4.5);)",
       {{"SELECT account, jid, latitude, encrypted FROM contact_location",
         {{"a@x", "bob@x", "3.5", "0"}}}}},
      {"ReadersAreKeyedByPerson",
       74,
       R"(INSERT INTO chats (id, account, is_group) VALUES
              ('r@muc', 'a@x', 1), ('bob@x', 'a@x', 0);
          INSERT INTO message_readers
              (rowid, account, chat_id, message_uid, reader_id, reader_name, occupant_id) VALUES
              (1, 'a@x', 'r@muc/nick', 'm1', 'someone/res', 'Some', ''),
              (2, 'a@x', 'bob@x', 'm2', 'bob@x/phone', 'Bob phone', ''),
              (3, 'a@x', 'bob@x', 'm2', 'bob@x/laptop', 'Bob laptop', ''),
              (4, 'a@x', 'carol@x', 'm3', 'carol@x', 'Carol', ''),
              (5, 'a@x', 'r@muc', 'm4', 'alice', 'alice', ''),
              (6, 'a@x', 'r@muc', 'm4', 'r@muc/bob', 'bob', ''),
              (7, 'a@x', 'r@muc', 'm4', 'carl', 'carl', 'occ-1'),
              (8, 'a@x', 'r@muc', 'm4', 'r@muc/carl2', 'carl2', 'occ-1');)",
       {{"SELECT chat_id, message_uid, reader_key, reader_id, reader_name, occupant_id"
         " FROM message_readers ORDER BY chat_id, message_uid, reader_key",
         {{"bob@x", "m2", "bob@x", "bob@x", "Bob phone", ""},
          {"carol@x", "m3", "carol@x", "carol@x", "Carol", ""},
          {"r@muc", "m4", "occ-1", "r@muc/carl", "carl", "occ-1"},
          {"r@muc", "m4", "r@muc/alice", "r@muc/alice", "alice", ""},
          {"r@muc", "m4", "r@muc/bob", "r@muc/bob", "bob", ""},
          {"r@muc/nick", "m1", "someone/res", "someone/res", "Some", ""}}}}},
      {"RowsWithoutAccountGoAndIdleRoomsClose",
       78,
       R"(INSERT INTO chats (id, account, is_group, closed, last_ts, unread_count, draft) VALUES
              ('nobody@x', '', 0, 0, NULL, 0, NULL),
              ('idle@muc', 'a@x', 1, 0, NULL, 0, NULL),
              ('zero@muc', 'a@x', 1, 0, 0, 0, NULL),
              ('auto@muc', 'a@x', 1, 0, NULL, 0, NULL),
              ('manual@muc', 'a@x', 1, 0, NULL, 0, NULL),
              ('talk@muc', 'a@x', 1, 0, 5, 0, NULL),
              ('unread@muc', 'a@x', 1, 0, NULL, 2, NULL),
              ('draft@muc', 'a@x', 1, 0, NULL, 0, ''),
              ('bob@x', 'a@x', 0, 0, NULL, 0, NULL);
          INSERT INTO bookmarks (account, room_jid, autojoin) VALUES
              ('a@x', 'auto@muc', 1), ('a@x', 'manual@muc', 0), ('b@x', 'idle@muc', 1);
          INSERT INTO roster (account, jid) VALUES ('', 'bob@x'), ('a@x', 'bob@x');
          INSERT INTO messages (uid, account, chat_id) VALUES
              ('m1', '', 'bob@x'), ('m2', 'a@x', 'bob@x');)",
       {{"SELECT id, closed FROM chats ORDER BY id",
         {{"auto@muc", "0"},
          {"bob@x", "0"},
          {"draft@muc", "0"},
          {"idle@muc", "1"},
          {"manual@muc", "1"},
          {"talk@muc", "0"},
          {"unread@muc", "0"},
          {"zero@muc", "1"}}},
        {"SELECT account, jid FROM roster", {{"a@x", "bob@x"}}},
        {"SELECT account, uid FROM messages", {{"a@x", "m2"}}}}},
      {"RoomArchivesAreVerifiedAgain",
       82,
       R"(INSERT INTO chats (id, account, is_group) VALUES ('r@muc', 'a@x', 1), ('bob@x', 'a@x', 0);
          INSERT INTO mam_state (account, archive_jid, window_complete) VALUES
              ('a@x', 'r@muc', 1), ('a@x', 'bob@x', 1), ('a@x', 'a@x', 1), ('b@x', 'r@muc', 1);)",
       {{"SELECT account, archive_jid, window_complete FROM mam_state ORDER BY account, "
         "archive_jid",
         {{"a@x", "a@x", "1"},
          {"a@x", "bob@x", "1"},
          {"a@x", "r@muc", "0"},
          {"b@x", "r@muc", "1"}}}}},
      {"ArchiveCursorsBecomeRangesAndOpenRoomsAreQueued",
       83,
       R"(INSERT INTO mam_state (account, archive_jid, oldest_stanza_id, latest_stanza_id,
              complete_old) VALUES
              ('a@x', 'r@muc', 's1', 's3', 1), ('a@x', 'a@x', 'p1', 'p2', 0),
              ('a@x', 'back@muc', 's5', 's6', 0), ('a@x', 'half@muc', 's7', '', 0),
              ('a@x', 'lost@muc', 's8', 's9', 0), ('a@x', 'elsewhere@muc', 'q1', 'q2', 0);
          INSERT INTO mam_verify_queue (account, archive_jid) VALUES ('a@x', 'r@muc');
          INSERT INTO messages (uid, account, chat_id, stanza_id, ts) VALUES
              ('m1', 'a@x', 'r@muc', 's1', 10), ('m2', 'a@x', 'r@muc', 's3', 30),
              ('m3', 'a@x', 'bob@x', 'p1', 5), ('m4', 'a@x', 'carol@x', 'p2', 7),
              ('m5', 'a@x', 'back@muc', 's5', 50), ('m6', 'a@x', 'back@muc', 's6', 40),
              ('m7', 'a@x', 'half@muc', 's7', 1), ('m8', 'a@x', 'lost@muc', 's8', 1),
              ('m9', 'a@x', 'bob@x', 'q1', 1), ('m10', 'a@x', 'bob@x', 'q2', 2);
          INSERT INTO chats (id, account, is_group, closed) VALUES
              ('r@muc', 'a@x', 1, 0), ('shut@muc', 'a@x', 1, 1), ('bob@x', 'a@x', 0, 0);)",
       {{"SELECT account, archive_jid, from_id, from_ts, to_id, to_ts, reached_archive_start"
         " FROM mam_ranges ORDER BY archive_jid",
         {{"a@x", "a@x", "p1", "5", "p2", "7", "0"},
          {"a@x", "r@muc", "s1", "10", "s3", "30", "1"}}},
        {"SELECT account, archive_jid, enqueued_at, claimed_at, retry_after, attempts"
         " FROM mam_sync_queue",
         {{"a@x", "r@muc", "0", "0", "0", "0"}}},
        {"SELECT count(*) FROM sqlite_master WHERE name IN ('mam_state', 'mam_verify_queue')",
         {{"0"}}}}},
      {"DevicesGetAFirstSeenTimeAndTrustBecomesAutomatic",
       88,
       R"(INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, last_seen) VALUES
              ('a@x', 'ns', 'bob@x', 1, 50), ('a@x', 'ns', 'bob@x', 2, NULL),
              ('a@x', 'ns', 'bob@x', 3, 0);
          INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key,
              trust) VALUES
              ('a@x', 'ns', 'bob@x', 1, x'05', 'trusted'), ('a@x', 'ns', 'bob@x', 2, x'05', 'verified');)",
       {{"SELECT device_id, first_seen, last_seen FROM omemo_devices ORDER BY device_id",
         {{"1", "50", "50"}, {"2", "0", "0"}, {"3", "0", "0"}}},
        {"SELECT device_id, trust FROM omemo_identities ORDER BY device_id",
         {{"1", "automatically_trusted"}, {"2", "verified"}}}}},
      {"KnownIdentitiesAreRecordedAsAcknowledgedNotices",
       90,
       R"(INSERT INTO omemo_devices (account, namespace, contact_jid, device_id, active) VALUES
              ('a@x', 'ns', 'bob@x', 1, 1), ('a@x', 'ns', 'bob@x', 2, 1),
              ('a@x', 'ns', 'bob@x', 3, 0), ('a@x', 'ns', 'bob@x', 4, 1),
              ('a@x', 'ns', 'carol@x', 1, 1);
          INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key,
              trust) VALUES
              ('a@x', 'ns', 'bob@x', 1, x'0501', 'needs_review'),
              ('a@x', 'ns', 'bob@x', 2, x'0502', 'automatically_trusted'),
              ('a@x', 'ns', 'bob@x', 3, x'0503', 'needs_review'),
              ('a@x', 'ns', 'bob@x', 4, x'0504', 'verified'),
              ('a@x', 'ns', 'carol@x', 1, x'0505', 'automatically_trusted'),
              ('a@x', 'ns', 'dave@x', 1, x'0506', 'needs_review');)",
       {{std::string("SELECT account, namespace, contact_jid, effective_mode,"
                     " created_at = acknowledged_at, created_at ") +
             kRecent + " FROM omemo_trust_notice_batches ORDER BY contact_jid",
         {{"a@x", "ns", "bob@x", "default", "1", "1"},
          {"a@x", "ns", "carol@x", "default", "1", "1"}}},
        {"SELECT i.contact_jid, i.device_id, hex(i.identity_key), b.contact_jid"
         " FROM omemo_trust_notice_identities i JOIN omemo_trust_notice_batches b"
         " ON b.id = i.batch_id ORDER BY i.contact_jid, i.device_id",
         {{"bob@x", "1", "0501", "bob@x"},
          {"bob@x", "2", "0502", "bob@x"},
          {"carol@x", "1", "0505", "carol@x"}}}}},
      {"StoredTrustClaimsCameFromTheOwnAccount",
       102,
       R"(INSERT INTO omemo_pending_trust_claims (account, sender_device_id, subject_jid,
              subject_namespace, identity_key, claim, received_at)
          VALUES ('a@x', 7, 'bob@x', 'ns', x'05', 'trust', 100);
          INSERT INTO omemo_identities (account, namespace, contact_jid, device_id, identity_key)
          VALUES ('a@x', 'ns', 'bob@x', 1, x'05');)",
       {{"SELECT account, sender_jid, sender_device_id, subject_jid, subject_namespace, claim,"
         " received_at FROM omemo_pending_trust_claims",
         {{"a@x", "a@x", "7", "bob@x", "ns", "trust", "100"}}},
        {"SELECT trust_source FROM omemo_identities", {{"manual"}}}}},
      {"RawStanzasKeepTheirRowidsUnderTheWriterCheck",
       103,
       R"(INSERT INTO push_raw_stanzas (rowid, account, uid, chat_id, stanza_xml, created_at,
              is_processed, writer) VALUES
              (5, 'a@x', 'u5', 'bob@x', '<message id="5"/>', 50, 0, 'push'),
              (9, 'a@x', 'u9', '', '<presence/>', 90, 1, 'session');)",
       {{"SELECT rowid, uid, chat_id, stanza_xml, created_at, is_processed, writer"
         " FROM push_raw_stanzas ORDER BY rowid",
         {{"5", "u5", "bob@x", "<message id=\"5\"/>", "50", "0", "push"},
          {"9", "u9", "", "<presence/>", "90", "1", "session"}}}}},
      {"SignedPrekeysCountAsMadeNow",
       104,
       R"(INSERT INTO omemo_signed_prekeys (account, namespace, signed_prekey_id, record)
              VALUES ('a@x', 'ns', 1, x'00');
          INSERT INTO omemo_session_health (account, namespace, contact_jid, device_id,
              failure_count, unresponded_received) VALUES ('a@x', 'ns', 'bob@x', 1, 1, 3);)",
       {{std::string("SELECT signed_prekey_id, created_ts ") + kRecent +
             " FROM omemo_signed_prekeys",
         {{"1", "1"}}},
        {"SELECT contact_jid, failure_count FROM omemo_session_health", {{"bob@x", "1"}}}}},
      {"LastSeenTimesOfTheFirstLayoutAreDropped",
       110,
       R"(INSERT INTO contact_last_seen (account, jid, last_seen_at) VALUES ('a@x', 'bob@x', 5);)",
       {{"SELECT count(*) FROM contact_last_seen", {{"0"}}}}},
      {"OccupantChatsLoseTheirEncryptionMode",
       113,
       R"(INSERT INTO chat_encryption (account, chat_id, mode) VALUES
              ('a@x', 'r@muc/nick', 'omemo2'), ('a@x', 'bob@x', 'omemo2');)",
       {{"SELECT chat_id, mode FROM chat_encryption", {{"bob@x", "omemo2"}}}}},
  };
  // At version 83 a cursor pair becomes a range only when both ids are found among stored messages
  // of the right chat and in time order: s1 at 10 and s3 at 30 pass, while s5 at 50 with s6 at 40
  // runs backwards, s7 has no partner, s9 is not stored, and q1 and q2 sit in bob@x instead of
  // elsewhere@muc. The personal archive a@x differs: its p1 and p2 are found in the chats of bob@x
  // and carol@x.
  return all;
}

// Carries no state of its own; each case opens its own database, so one case cannot see the rows
// of another.
class RowChangingMigration : public testing::TestWithParam<DataCase> {};

// Builds the older layout, fills it, applies the one migration and compares. With version 41, the
// first call stops at 40, the seed writes four hourly rows, and the second call sums them: 10 + 5
// gives the 15 bytes of the incoming xmpp chat row, and 10 + 5 + 100 the 115 bytes of bob@x across
// transports.
TEST_P(RowChangingMigration, ChangesTheSeededRowsAsExpected) {
  const DataCase& c = GetParam();
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  migrate_through(db, c.version - 1);
  // The rows must go in between the two calls: earlier, the tables may not exist; later, the
  // migration would have had nothing to change. Statements that break a constraint of the older
  // layout throw and end the test here.
  db.exec(c.seed);
  migrate_through(db, c.version);
  for (const Check& check : c.checks) {
    // The whole result must match, so a surplus row fails as much as a missing one. At version 74,
    // bob@x/phone and bob@x/laptop must fold into one reader, bob@x, with the name from the lower
    // rowid, and carl and carl2 into occ-1, which they share. EXPECT_EQ lets the remaining checks
    // run after a mismatch, and the query is printed to tell them apart.
    EXPECT_EQ(rows(db, check.query), check.expected) << check.query;
  }
}

INSTANTIATE_TEST_SUITE_P(Migrations, RowChangingMigration, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<DataCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in a name and
                           // wants each to be unique, so case names have no spaces or dashes. The
                           // case for version 14 reads V14AutojoinedRoomsBecomeBookmarks, which
                           // can be used in a test filter.
                           return "V" + std::to_string(info.param.version) + info.param.name;
                         });

// Version 1 must be able to run over a database that already has its tables but no record of them.
// Emptying the ledger makes the migrator treat version 1 as pending and execute its script a
// second time; the schema, the account row and the new ledger entry are then checked.
TEST(MigrationsTest, BaselineOverItsOwnTablesChangesNothingAndIsRecorded) {
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  migrate_through(db, 1);
  // Just the rows of `schema_migrations` go, not the table, so it appears in both schema listings.
  // The account row would be lost if the script dropped and rebuilt its table.
  db.exec("INSERT INTO accounts (jid) VALUES ('a@x'); DELETE FROM schema_migrations;");
  // The `sql` column holds the text of each CREATE statement, so a changed column or constraint
  // shows up as well as an added or missing table or index.
  const Rows schema_before = rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");

  migrate_through(db, 1);
  EXPECT_EQ(rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(rows(db, "SELECT jid FROM accounts"), Rows{{"a@x"}});
  // The ledger was emptied above, so this row can only come from the second run. The extra
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(rows(db, "SELECT version, success FROM schema_migrations"), (Rows{{"1", "1"}}));
}

// Walks a populated database through the rest of the chain, where the parameterized cases each
// test one step on its own. It catches a migration that works on its own seed but fails on rows
// that earlier steps have carried over.
TEST(MigrationsTest, EveryMigrationAppliesOverARealisticDatabase) {
  // One row in every table of the version-16 schema, so that each rebuild copies rows.
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  // Version 16 is the last layout before chats and messages are rekeyed per account at 17, so the
  // seeded rows pass through that change and the later ones.
  migrate_through(db, 16);
  db.exec(R"(
      INSERT INTO accounts (jid) VALUES ('a@x');
      INSERT INTO chats (id, account, name, is_group) VALUES ('r@muc', 'a@x', 'Room', 1);
      INSERT INTO messages (uid, account, chat_id, stanza_id, origin_id, ts)
          VALUES ('m1', 'a@x', 'r@muc', 's1', 'o1', 5);
      INSERT INTO roster (account, jid, name) VALUES ('a@x', 'bob@x', 'Bob');
      INSERT INTO push_raw_stanzas (account, uid, chat_id, stanza_xml)
          VALUES ('a@x', 'u1', '', '<message/>');
  )");
  // Calls the entry point that uses the whole embedded set, so a newly added migration is covered
  // here without a change to this test.
  const auto result = migrator::migrate(db);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(rows(db, "SELECT account, uid, chat_id FROM messages"), (Rows{{"a@x", "m1", "r@muc"}}));
  // The chat must keep its name: version 68 clears names copied from the roster, and the roster
  // here knows just bob@x. The preview must end as empty text, because rows() would show a NULL as
  // "NULL".
  EXPECT_EQ(rows(db, "SELECT account, id, name, last_message FROM chats"),
            (Rows{{"a@x", "r@muc", "Room", ""}}));
}

// Version 111 narrows the uniqueness of stanza_id from the account to the chat. The same id is
// tried on both sides of that step, to show that the old rule held before it and that the new one
// still refuses a repeat within a chat.
TEST(MigrationsTest, AfterPerChatIdsTwoChatsMayShareAServerId) {
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  migrate_through(db, 110);
  // This row is written before the migration and must survive it, as the refusal of m3 below
  // depends on it.
  db.exec(
      "INSERT INTO messages (uid, account, chat_id, stanza_id) VALUES ('m1', 'a@x', 'c1', 's')");
  // The refused statement leaves no row behind, so the uid m2 is free to be used again after the
  // migration.
  EXPECT_THROW(db.exec("INSERT INTO messages (uid, account, chat_id, stanza_id) VALUES ('m2', "
                       "'a@x', 'c2', 's')"),
               SQLite::Exception);

  migrate_through(db, 111);
  db.exec(
      "INSERT INTO messages (uid, account, chat_id, stanza_id) VALUES ('m2', 'a@x', 'c2', 's')");
  // A fresh uid, m3, leaves the repeated 's' in c1 as the conflict; reusing m1 could throw for the
  // uid alone.
  EXPECT_THROW(db.exec("INSERT INTO messages (uid, account, chat_id, stanza_id) VALUES ('m3', "
                       "'a@x', 'c1', 's')"),
               SQLite::Exception);
  // Messages without a server id must not count as duplicates of each other, so two in one chat
  // are accepted. A refusal would throw and fail the test.
  db.exec(
      "INSERT INTO messages (uid, account, chat_id) VALUES ('m4', 'a@x', 'c1'), ('m5', 'a@x', "
      "'c1')");
}

}  // namespace
}  // namespace tessarin_data::db
