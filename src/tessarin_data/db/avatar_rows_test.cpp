/*
 * Checks how the readers of a message get their photos, from rows put straight into the database
 * to the file URLs on the messages. Two tests go through message loading, by id and by page. The
 * third calls resolve_reader_photos itself on messages built by hand, where photos set beforehand
 * and a closed database can be tried. URLs are compared by their ending, so the tests do not
 * depend on where the cache directory lies.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_test_support.hpp"

namespace tessarin_data::db::message {
namespace {
namespace avatar_rows_test {

using namespace test_support;

// Adds nothing to the store's fixture; it only gives these tests a suite name of their own.
class ReaderPhotoTest : public MessageStoreTest {};

TEST_F(ReaderPhotoTest, ReadersGetTheFileOfTheAvatarTheyShow) {
  exec("INSERT INTO chats (account, id, is_group) VALUES ('me@x', 'room@muc.x', 1)");
  // h1 is declared as JPEG but starts with the PNG signature, so the h1.png expected below shows
  // the bytes deciding over the declared type.
  exec(
      "INSERT INTO avatars (hash, mime, data) VALUES ('h1', 'image/jpeg', x'89504E470D0A1A0A01'),"
      " ('h2', 'image/gif', x'474946383961')");
  // Two ways to have no photo: gone@x shows a hash without a stored image, and eve@x has an avatar
  // only under another account.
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
    // Makes the comparison independent of the order in which the readers are loaded.
    std::ranges::sort(photos);
    return photos;
  };
  // The file's extension follows the bytes; unknown and foreign avatars give no photo.
  EXPECT_EQ(photos_of("bob@x"), (std::vector<std::string>{"bob@x=h1.png", "eve@x=", "gone@x="}));
  EXPECT_EQ(photos_of("room@muc.x"), (std::vector<std::string>{"ann=h2.gif"}));
  // An empty or blank list runs no statement.
  run([&](SQLite::Database& db) {
    EXPECT_TRUE(avatar::avatar_file_urls_bulk_with_policy(db, kAccount, {}, false).empty());
    EXPECT_TRUE(avatar::avatar_file_urls_bulk_with_policy(db, kAccount, {"", ""}, false).empty());
    return true;
  });
}

TEST_F(ReaderPhotoTest, HistoryPagesCarryReaderPhotos) {
  exec("INSERT INTO avatars (hash, mime, data) VALUES ('h1', 'image/gif', x'474946383961')");
  exec("INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'bob@x', 'h1')");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(insert(message("bob@x", "m" + std::to_string(i), 100 + i)));
    exec(
        "INSERT INTO message_readers (account, chat_id, message_uid, reader_key, reader_id)"
        " VALUES ('me@x', 'bob@x', 'm" +
        std::to_string(i) + "', 'bob@x', 'bob@x')");
  }
  // Two of the three messages fit the page, and each must carry its own reader with the photo
  // filled in.
  const auto page = run([&](SQLite::Database& db) {
    return load_messages_before(db, kAccount, "bob@x", PageAnchor{.limit = 2});
  });
  ASSERT_EQ(page.size(), 2u);
  for (const auto& loaded : page) {
    ASSERT_EQ(loaded.readers.size(), 1u);
    EXPECT_TRUE(loaded.readers[0].photo.ends_with("/original/h1.gif")) << loaded.readers[0].photo;
  }
}

TEST_F(ReaderPhotoTest, ReadersLookedUpTogetherShareTheirUrl) {
  // The single byte of h2 is no PNG signature, yet h2.png is expected below: the declared type
  // names the file when the bytes do not.
  exec(
      "INSERT INTO avatars (hash, mime, data) VALUES ('h1', 'image/gif', x'474946383961'),"
      " ('h2', 'image/png', x'01')");
  exec(
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'bob@x', 'h1'),"
      " ('me@x', 'bob', 'h2')");
  const auto with_readers = [](const std::string& chat, const std::string& kind,
                               std::vector<std::pair<std::string, std::string>> readers) {
    XmppMessage m = message(chat, "id");
    m.kind = kind;
    for (auto& [id, photo] : readers) {
      m.readers.push_back({.id = std::move(id), .photo = std::move(photo)});
    }
    return m;
  };
  // bob@x is wanted because of the first message alone, and the URL found also replaces the old
  // photo in the second. The group chat's "bob" is a different id and is looked up as an occupant.
  std::vector<XmppMessage> messages = {
      with_readers("bob@x", "chat", {{"bob@x", ""}, {"ann@x", "file:///kept"}}),
      with_readers("carl@x", "chat", {{"bob@x", "file:///old"}, {"", ""}}),
      with_readers("room@muc.x", "groupchat", {{"bob", ""}}),
  };
  ASSERT_TRUE(block(avatar::resolve_reader_photos(pool(), kAccount, messages)));
  const auto file_of = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };
  // A reader with a photo keeps it unless the same id was wanted elsewhere.
  EXPECT_EQ(file_of(messages[0].readers[0].photo), "h1.gif");
  EXPECT_EQ(messages[0].readers[1].photo, "file:///kept");
  EXPECT_EQ(file_of(messages[1].readers[0].photo), "h1.gif");
  EXPECT_EQ(messages[1].readers[1].photo, "");
  EXPECT_EQ(file_of(messages[2].readers[0].photo), "h2.png");

  // A failed lookup leaves every reader as it was.
  auto closed = block(open_in_memory()).value();
  block(closed.close());
  // By now no reader with an id lacks a photo, so the call would return success without a lookup;
  // clearing one photo makes it reach the closed database.
  messages[0].readers[0].photo.clear();
  EXPECT_FALSE(block(avatar::resolve_reader_photos(closed, kAccount, messages)));
  EXPECT_EQ(messages[0].readers[0].photo, "");
}

}  // namespace avatar_rows_test
}  // namespace
}  // namespace tessarin_data::db::message
