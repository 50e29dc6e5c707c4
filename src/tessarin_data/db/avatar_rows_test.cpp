#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace avatar_rows_test {

using namespace test_support;

class ReaderPhotoTest : public MessageStoreTest {};

TEST_F(ReaderPhotoTest, ReadersGetTheFileOfTheAvatarTheyShow) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  exec(
      "INSERT INTO avatars (hash, mime, data) VALUES ('h1', 'image/jpeg', x'89504E470D0A1A0A01'),"
      " ('h2', 'image/gif', x'474946383961')");
  exec(
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'bob@x', 'h1'),"
      " ('me@x', 'ann', 'h2'), ('me@x', 'gone@x', 'missing'), ('you@x', 'eve@x', 'h1')");
  for (const char* chat : {"bob@x", "room@muc.x"}) {
    ASSERT_TRUE(insert(message(chat, std::string("m-") + chat, 100)));
  }
  exec(
      "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id) VALUES"
      " ('me@x', 'bob@x', 'm-bob@x', 'bob@x', 'bob@x'),"
      " ('me@x', 'bob@x', 'm-bob@x', 'eve@x', 'eve@x'),"
      " ('me@x', 'bob@x', 'm-bob@x', 'gone@x', 'gone@x'),"
      " ('me@x', 'room@muc.x', 'm-room@muc.x', 'ann', 'ann')");
  const auto photos_of = [&](const std::string& chat) {
    auto loaded = block(load_message_by_id(pool(), kAccount, chat, "m-" + chat));
    EXPECT_TRUE(loaded.has_value());
    std::vector<std::string> photos;
    if (!loaded || !*loaded) return photos;
    for (const auto& reader : (*loaded)->readers) {
      const auto slash = reader.photo.rfind('/');
      photos.push_back(reader.id + "=" +
                       (reader.photo.empty() ? "" : reader.photo.substr(slash + 1)));
    }
    std::ranges::sort(photos);
    return photos;
  };
  // The file's extension follows the bytes; unknown and foreign avatars give no photo.
  EXPECT_EQ(photos_of("bob@x"), (std::vector<std::string>{"bob@x=h1.png", "eve@x=", "gone@x="}));
  EXPECT_EQ(photos_of("room@muc.x"), (std::vector<std::string>{"ann=h2.gif"}));
  // An empty or blank list runs no statement.
  run([&](SQLite::Database& db) {
    EXPECT_TRUE(avatar::avatar_file_urls_bulk(db, kAccount, {}).empty());
    EXPECT_TRUE(avatar::avatar_file_urls_bulk(db, kAccount, {"", ""}).empty());
    return true;
  });
}

}  // namespace avatar_rows_test
}  // namespace
}  // namespace tessarin_data::db::message
