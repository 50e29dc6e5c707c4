#include "tessarin_data/db/message_row.hpp"

#include <gtest/gtest.h>

#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace message_row_test {

using namespace test_support;
using tessarin_core::enums::MessageEncryptionState;
using tessarin_core::enums::MessageType;

TEST(MediaMetaJson, AnEmptyRecordWritesAllTwentyKeysSorted) {
  EXPECT_EQ(media_meta_json(message("a@x", "u")),
            R"({"caption":"","duration":"","file_name":"","image_source":"",)"
            R"("is_peer_to_peer":false,"jingle_sid":"","jingle_transport":"","lang":"",)"
            R"("link_metadata":null,"live_location":null,"location":null,"media_path":"",)"
            R"("mimetype":"","reply_to_sender":"","reply_to_sender_id":null,"roster_jid":null,)"
            R"("roster_name":"","sticker_source":"","thumbnail_path":"","translations":[]})");
}

TEST(MentionsJson, EmptyOrTheTwoElementArray) {
  auto m = message("a@x", "u");
  EXPECT_EQ(mentions_json(m), "");
  m.reference_jids.push_back(xmpp::Jid::parse("bob@x").value());
  EXPECT_EQ(mentions_json(m), R"([[],["bob@x"]])");
}

class RowTest : public MessageStoreTest {
 protected:
  XmppMessage stored(const std::string& uid) {
    return run([&](SQLite::Database& db) { return load_message_by_id(db, kAccount, "a@x", uid); })
        .value();
  }
};

TEST_F(RowTest, ARecordComesBackAsStored) {
  auto m = message("a@x", "u1", 1'700'000'000, "a@x");
  m.caption = "cap";
  m.link_metadata = tessarin_core::models::LinkMetadata{"HTTPS://example.org", "t", "d", {}};
  m.location = tessarin_core::models::GeoLocation{.latitude = 1.5, .longitude = 2.5};
  m.translations.push_back({"de", "Hallo", "en", "engine", true});
  m.reference_jids.push_back(xmpp::Jid::parse("bob@x").value());
  m.encryption_state = MessageEncryptionState::Encrypted;
  ASSERT_TRUE(insert(m));
  auto back = stored("u1");
  EXPECT_EQ(back.caption, "cap");
  EXPECT_EQ(back.link_metadata, m.link_metadata);
  EXPECT_EQ(back.location, m.location);
  EXPECT_EQ(back.translations, m.translations);
  EXPECT_EQ(back.reference_jids, m.reference_jids);
  EXPECT_EQ(back.sender_id, m.sender_id);
  EXPECT_EQ(back.msg_type, MessageType::Text);
  EXPECT_EQ(back.encryption_state, MessageEncryptionState::Encrypted);
  EXPECT_EQ(back.kind, "chat");
  EXPECT_EQ(back.timestamp.size(), 5u);
}

TEST_F(RowTest, DamagedColumnsReadAsAbsentValues) {
  ASSERT_TRUE(insert(message("a@x", "u1")));
  // Each damage leaves the record without caption, link, translations and mentions.
  const char* damages[] = {
      "media_meta = 'garbage', msg_type = 'text', encryption_state = 'Unknown'",
      "media_meta = '{}', mentions = '[[]]'",
      "mentions = '[[],[],[]]'",
      "mentions = '[[],[\"\"]] trailing'",
      "media_meta = '{\"link_metadata\":{\"about\":\"javascript:x\"},\"caption\":5}'",
  };
  for (const char* damage : damages) {
    exec(std::string("UPDATE messages SET ") + damage + " WHERE uid = 'u1'");
    auto back = stored("u1");
    EXPECT_EQ(back.caption, "") << damage;
    EXPECT_EQ(back.link_metadata, std::nullopt) << damage;
    EXPECT_TRUE(back.translations.empty()) << damage;
    EXPECT_TRUE(back.reference_jids.empty() && back.explicit_mentions.empty()) << damage;
  }
  EXPECT_EQ(stored("u1").msg_type, MessageType::Unknown);
  EXPECT_EQ(stored("u1").encryption_state, MessageEncryptionState::Plaintext);
  exec("UPDATE messages SET chat_id = 'not a jid@@' WHERE uid = 'u1'");
  EXPECT_EQ(run([&](SQLite::Database& db) {
              return load_message_by_id(db, kAccount, "not a jid@@", "u1");
            }),
            std::nullopt);
}

TEST_F(RowTest, ReadersAndRealSenderComeFromOccupantIdsAndTheRoster) {
  exec(
      "INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1);"
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, real_jid)"
      " VALUES ('me@x', 'room@muc.x', 'occ-ann', 'ann@x');"
      "INSERT INTO roster (account, jid, name) VALUES ('me@x', 'ann@x', 'Ann Roster')");
  auto m = message("room@muc.x", "r1", 100, "room@muc.x/ann");
  m.occupant_id = "occ-ann";
  ASSERT_TRUE(insert(m));
  exec(
      "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id,"
      " reader_name, occupant_id) VALUES"
      " ('me@x', 'room@muc.x', 'r1', 'occ-ann', 'room@muc.x/ann', 'ann', 'occ-ann'),"
      " ('me@x', 'room@muc.x', 'r1', 'room@muc.x/bob', 'room@muc.x/bob', '', '')");
  auto back = run([&](SQLite::Database& db) {
                return load_message_by_id(db, kAccount, "room@muc.x", "r1");
              }).value();
  EXPECT_EQ(back.kind, "groupchat");
  EXPECT_EQ(back.real_sender_name, "Ann Roster");
  EXPECT_EQ(back.real_sender_jid->str(), "ann@x");
  ASSERT_EQ(back.readers.size(), 2u);
  std::map<std::string, std::string> readers;
  for (const auto& r : back.readers) readers[r.id] = r.name;
  EXPECT_EQ(readers["ann@x"], "Ann Roster");
  EXPECT_EQ(readers["room@muc.x/bob"], "room@muc.x/bob");
}

}  // namespace message_row_test
}  // namespace
}  // namespace tessarin_data::db::message
