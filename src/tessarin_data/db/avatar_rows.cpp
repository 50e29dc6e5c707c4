// The rows of the avatar store: images by hash (`avatars`) and the hash each entity shows
// (`entity_avatar`), and the lookups of many entities at once. Part of tessarin_data::db::avatar.

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <span>
#include <utility>

#include <openssl/evp.h>

#include "base/hex.hpp"
#include "rt/blocking.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/avatar_detail.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::avatar {

// Gives the SHA-1 digest of the bytes as hex text, or an empty string when OpenSSL reports a
// failure, so a caller must not take an empty result for a hash.
std::string avatar_hex(const std::vector<unsigned char>& data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    return std::string();
  }
  return base::hex::encode(std::span<const std::uint8_t>(digest.data(), length));
}

// Stores the image, or replaces the type and bytes of the one already under this hash; the hash is
// taken as given and not compared with the data. The closure refers to the parameters, which live
// in the coroutine frame until the awaited pool job has ended.
rt::Task<base::Result<void>> store_avatar_data(Pool pool, std::string hash, std::string mime,
                                               std::vector<unsigned char> data) {
  const std::string stored_mime = canonical_avatar_mime(mime, data);
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO avatars (hash, mime, data) VALUES (?1, ?2, ?3)\n"
                 "ON CONFLICT(hash) DO UPDATE SET mime = excluded.mime, data = excluded.data",
                 hash, stored_mime, sql::Blob{std::span<const std::uint8_t>(data)});
    return base::ok();
  });
}

// No row gives an empty optional, not an error. The hash found may name an image that is not in
// `avatars`, as the two tables are written separately.
rt::Task<base::Result<std::optional<std::string>>> entity_hash(Pool pool, std::string account,
                                                               std::string jid) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        return sql::first(
            db, "SELECT hash FROM entity_avatar WHERE account = ?1 AND jid = ?2",
            [](SQLite::Statement& row) { return sql::text(row, 0); }, account, jid);
      });
}

rt::Task<base::Result<bool>> has_avatar_data(Pool pool, std::string hash) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return sql::first(
               db, "SELECT 1 FROM avatars WHERE hash = ?1 LIMIT 1",
               [](SQLite::Statement&) { return true; }, hash)
        .has_value();
  });
}

// An entity shows one hash per account, so a second call replaces the first. Whether the image
// itself is stored is not checked here; has_avatar_data tells that.
rt::Task<base::Result<void>> set_entity_avatar(Pool pool, std::string account, std::string jid,
                                               std::string hash) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db,
                 "INSERT INTO entity_avatar (account, jid, hash) VALUES (?1, ?2, ?3)\n"
                 "ON CONFLICT(account, jid) DO UPDATE SET hash = excluded.hash",
                 account, jid, hash);
    return base::ok();
  });
}

// Removes only the link from the entity to its hash; the image row is not touched, as other
// entities may show it. Clearing an entity without an avatar succeeds too.
rt::Task<base::Result<void>> clear_entity_avatar(Pool pool, std::string account, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM entity_avatar WHERE account = ?1 AND jid = ?2", account, jid);
    return base::ok();
  });
}

namespace {

using tessarin_core::models::XmppMessage;
using UrlMap = std::map<std::string, std::string>;

// "?, ?, ..." for `count` values.
std::string avatar_placeholders(std::size_t count) {
  std::string text;
  // A count of 3 gives "?, ?, ?" and 0 gives an empty text; in_slices never passes on an empty
  // slice, so the IN lists built from this have at least one value.
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// Drops empty ids and repeats, keeping the order of first appearance: "b", "", "a", "b" becomes
// "b", "a".
std::vector<std::string> distinct_avatar_jids(const std::vector<std::string>& jids) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& jid : jids) {
    if (!jid.empty() && seen.insert(jid).second) distinct.push_back(jid);
  }
  return distinct;
}

// What the lookup of many entities reads: the hash each JID shows, and the stored images.
struct AvatarRows {
  // Can hold hashes for which no image is stored; such JIDs end up without a URL.
  std::map<std::string, std::string> hash_of_jid;
  std::vector<detail::StoredAvatar> images;
};

// Calls `each` with consecutive slices of at most `size` values.
template <class Each>
void in_slices(const std::vector<std::string>& values, std::size_t size, Each each) {
  // Five values with a size of 2 come as slices of 2, 2 and 1. The size must be above 0, or the
  // loop would not advance; the slices point into `values` and are valid only while it lives.
  for (std::size_t begin = 0; begin < values.size(); begin += size) {
    const std::size_t end = std::min(values.size(), begin + size);
    each(std::span<const std::string>(values.data() + begin, end - begin));
  }
}

// Reads in two rounds, first the hash of each JID and then the images of those hashes, so JIDs
// without an avatar are simply absent from the result.
AvatarRows read_avatar_rows(SQLite::Database& db, const std::string& account,
                            const std::vector<std::string>& distinct) {
  AvatarRows rows;
  // The account takes one of the values of each statement.
  in_slices(distinct, kMaxBoundValues - 1, [&](std::span<const std::string> jids) {
    SQLite::Statement query(db,
                            "SELECT jid, hash FROM entity_avatar WHERE account = ? AND jid IN (" +
                                avatar_placeholders(jids.size()) + ")");
    int index = 0;
    query.bind(++index, account);
    for (const std::string& jid : jids) query.bind(++index, jid);
    while (query.executeStep()) {
      rows.hash_of_jid.insert_or_assign(sql::text(query, 0), sql::text(query, 1));
    }
  });
  if (rows.hash_of_jid.empty()) return rows;
  // Several JIDs can show the same image; going through a set reads its bytes once.
  std::set<std::string> distinct_hashes;
  for (const auto& [jid, hash] : rows.hash_of_jid) distinct_hashes.insert(hash);
  const std::vector<std::string> hashes(distinct_hashes.begin(), distinct_hashes.end());
  in_slices(hashes, kMaxBoundValues, [&](std::span<const std::string> slice) {
    SQLite::Statement images(db, "SELECT hash, mime, data FROM avatars WHERE hash IN (" +
                                     avatar_placeholders(slice.size()) + ")");
    int index = 0;
    for (const std::string& hash : slice) images.bind(++index, hash);
    while (images.executeStep()) {
      rows.images.push_back(detail::StoredAvatar{.hash = sql::text(images, 0),
                                                 .mime = sql::text(images, 1),
                                                 .data = detail::blob_of(images, 2)});
    }
  });
  return rows;
}

// Writes the images' files (blocking) and maps each JID whose image got one to its URL; an
// image whose file cannot be written is left out.
UrlMap write_avatar_files(const std::string& account, const AvatarRows& rows, bool room_occupant) {
  // Keyed by hash, so an image shown by several JIDs is written once and they share its URL.
  UrlMap by_hash;
  for (const detail::StoredAvatar& image : rows.images) {
    auto url = write_cache_file_now(account, image.hash, image.mime, image.data, room_occupant);
    if (url) by_hash.insert_or_assign(image.hash, std::move(*url));
  }
  UrlMap urls;
  for (const auto& [jid, hash] : rows.hash_of_jid) {
    if (auto found = by_hash.find(hash); found != by_hash.end()) urls.emplace(jid, found->second);
  }
  return urls;
}

// The reader ids whose photos are wanted: of room messages as occupants, of others as contacts.
struct WantedReaders {
  std::vector<std::string> contacts;
  std::vector<std::string> occupants;
};

// Picks readers that have an id but no photo yet. Repeated ids are kept, since
// distinct_avatar_jids removes them in the lookup.
WantedReaders wanted_readers(const std::vector<XmppMessage>& messages) {
  WantedReaders wanted;
  for (const auto& message : messages) {
    for (const auto& reader : message.readers) {
      if (!reader.photo.empty() || reader.id.empty()) continue;
      (message.kind == "groupchat" ? wanted.occupants : wanted.contacts).push_back(reader.id);
    }
  }
  return wanted;
}

// The occupants' URLs win over a contact's of the same id.
void apply_reader_photos(std::vector<XmppMessage>& messages, UrlMap contacts, UrlMap occupants) {
  for (auto& [jid, url] : occupants) contacts.insert_or_assign(jid, std::move(url));
  for (auto& message : messages) {
    for (auto& reader : message.readers) {
      // Matches by id alone, whatever the message's kind and even when the reader has a photo: if
      // "a" lacked one in one message, its old photo in another is replaced too. Readers without a
      // match keep what they had.
      if (auto found = contacts.find(reader.id); found != contacts.end()) {
        reader.photo = found->second;
      }
    }
  }
}

}  // namespace

// Runs entirely on the calling thread, so the file writes also happen while the caller is using
// the database connection.
UrlMap avatar_file_urls_bulk_with_policy(SQLite::Database& db, const std::string& account,
                                         const std::vector<std::string>& jids, bool room_occupant) {
  const std::vector<std::string> distinct = distinct_avatar_jids(jids);
  if (distinct.empty()) return {};
  return write_avatar_files(account, read_avatar_rows(db, account, distinct), room_occupant);
}

// Splits the work: the rows are read in a pool job, and the files are written by a blocking task
// after that job has ended, so slow disk writes do not hold up the database.
rt::Task<base::Result<UrlMap>> avatar_file_urls_bulk_with_policy(Pool pool, std::string account,
                                                                 std::vector<std::string> jids,
                                                                 bool room_occupant) {
  const std::vector<std::string> distinct = distinct_avatar_jids(jids);
  if (distinct.empty()) co_return UrlMap{};
  auto reading = pool.run([&](SQLite::Database& db) -> base::Result<AvatarRows> {
    return read_avatar_rows(db, account, distinct);
  });
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::move(rows.error());
  // Without images there is no file to write and so no URL to give, even when hashes were found.
  if (rows->images.empty()) co_return UrlMap{};
  try {
    // The closure refers to `account` and `rows` in this frame, so the task must be awaited before
    // the coroutine returns.
    auto writing =
        rt::spawn_blocking([&]() { return write_avatar_files(account, *rows, room_occupant); });
    co_return co_await std::move(writing);
  } catch (const std::exception& failure) {
    co_return base::fail(std::string("avatar cache write task panicked: ") + failure.what());
  }
}

void resolve_reader_photos(SQLite::Database& db, const std::string& account,
                           std::vector<XmppMessage>& messages) {
  WantedReaders wanted = wanted_readers(messages);
  if (wanted.contacts.empty() && wanted.occupants.empty()) return;
  UrlMap contacts = avatar_file_urls_bulk_with_policy(db, account, wanted.contacts, false);
  UrlMap occupants = avatar_file_urls_bulk_with_policy(db, account, wanted.occupants, true);
  apply_reader_photos(messages, std::move(contacts), std::move(occupants));
}

// The messages are held by reference across the waits, so the caller must keep them alive and
// unchanged until the task ends.
rt::Task<base::Result<void>> resolve_reader_photos(Pool pool, std::string account,
                                                   std::vector<XmppMessage>& messages) {
  WantedReaders wanted = wanted_readers(messages);
  if (wanted.contacts.empty() && wanted.occupants.empty()) co_return base::ok();
  auto looking_contacts =
      avatar_file_urls_bulk_with_policy(pool, account, std::move(wanted.contacts), false);
  auto contacts = co_await std::move(looking_contacts);
  // Both lookups must succeed before a photo is set, so an error leaves the messages as they were,
  // though files of the contacts may already be written when the occupants' lookup fails.
  if (!contacts) co_return std::move(contacts.error());
  auto looking_occupants =
      avatar_file_urls_bulk_with_policy(pool, account, std::move(wanted.occupants), true);
  auto occupants = co_await std::move(looking_occupants);
  if (!occupants) co_return std::move(occupants.error());
  apply_reader_photos(messages, std::move(*contacts), std::move(*occupants));
  co_return base::ok();
}

}  // namespace tessarin_data::db::avatar
