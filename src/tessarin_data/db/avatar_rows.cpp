// The rows of the avatar store: images by hash (`avatars`) and the hash each entity shows
// (`entity_avatar`). Part of tessarin_data::db::avatar.

#include <array>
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

}  // namespace tessarin_data::db::avatar
