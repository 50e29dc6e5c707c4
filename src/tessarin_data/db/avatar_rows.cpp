// The rows of the avatar store: images by hash (`avatars`) and the hash each entity shows
// (`entity_avatar`). Part of tessarin_data::db::avatar.

#include <array>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "base/hex.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::avatar {

std::string avatar_hex(const std::vector<unsigned char>& data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    return std::string();
  }
  return base::hex::encode(std::span<const std::uint8_t>(digest.data(), length));
}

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

rt::Task<base::Result<bool>> has_avatar_data(Pool pool, std::string hash) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return sql::first(
               db, "SELECT 1 FROM avatars WHERE hash = ?1 LIMIT 1",
               [](SQLite::Statement&) { return true; }, hash)
        .has_value();
  });
}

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

rt::Task<base::Result<void>> clear_entity_avatar(Pool pool, std::string account, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    sql::execute(db, "DELETE FROM entity_avatar WHERE account = ?1 AND jid = ?2", account, jid);
    return base::ok();
  });
}

namespace {

// "?, ?, ..." for `count` values.
std::string avatar_placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

}  // namespace

std::map<std::string, std::string> avatar_file_urls_bulk(SQLite::Database& db,
                                                         const std::string& account,
                                                         const std::vector<std::string>& jids) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& jid : jids) {
    if (!jid.empty() && seen.insert(jid).second) distinct.push_back(jid);
  }
  std::map<std::string, std::string> urls;
  if (distinct.empty()) return urls;
  std::map<std::string, std::string> hashes;
  {
    SQLite::Statement query(db,
                            "SELECT jid, hash FROM entity_avatar WHERE account = ? AND jid IN (" +
                                avatar_placeholders(distinct.size()) + ")");
    int index = 0;
    query.bind(++index, account);
    for (const std::string& jid : distinct) query.bind(++index, jid);
    while (query.executeStep()) {
      hashes.insert_or_assign(query.getColumn(0).getString(), query.getColumn(1).getString());
    }
  }
  if (hashes.empty()) return urls;
  std::set<std::string> wanted;
  for (const auto& [jid, hash] : hashes) wanted.insert(hash);
  std::map<std::string, std::string> by_hash;
  SQLite::Statement images(db, "SELECT hash, mime, data FROM avatars WHERE hash IN (" +
                                   avatar_placeholders(wanted.size()) + ")");
  int index = 0;
  for (const std::string& hash : wanted) images.bind(++index, hash);
  while (images.executeStep()) {
    const auto* bytes = static_cast<const unsigned char*>(images.getColumn(2).getBlob());
    const auto size = static_cast<std::size_t>(images.getColumn(2).getBytes());
    const std::string hash = images.getColumn(0).getString();
    auto url = write_cache_file_now(account, hash, images.getColumn(1).getString(),
                                    std::vector<unsigned char>(bytes, bytes + size));
    if (url) by_hash.insert_or_assign(hash, std::move(*url));
  }
  for (const auto& [jid, hash] : hashes) {
    if (auto found = by_hash.find(hash); found != by_hash.end()) urls.emplace(jid, found->second);
  }
  return urls;
}

void resolve_reader_photos(SQLite::Database& db, const std::string& account,
                           std::vector<tessarin_core::models::XmppMessage>& messages) {
  std::vector<std::string> contacts;
  std::vector<std::string> occupants;
  for (const auto& message : messages) {
    for (const auto& reader : message.readers) {
      if (!reader.photo.empty() || reader.id.empty()) continue;
      (message.kind == "groupchat" ? occupants : contacts).push_back(reader.id);
    }
  }
  if (contacts.empty() && occupants.empty()) return;
  std::map<std::string, std::string> urls = avatar_file_urls_bulk(db, account, contacts);
  for (auto& [jid, url] : avatar_file_urls_bulk(db, account, occupants)) {
    urls.insert_or_assign(jid, std::move(url));
  }
  for (auto& message : messages) {
    for (auto& reader : message.readers) {
      if (auto found = urls.find(reader.id); found != urls.end()) reader.photo = found->second;
    }
  }
}

}  // namespace tessarin_data::db::avatar
