#include "tessarin_data/db/account.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/core.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_core/tessarin_core.hpp"
#include "tessarin_core/time.hpp"

namespace tessarin_data::db::account {
namespace {

constexpr const char* kClearToken =
    "UPDATE xmpp_auth_profiles SET fast_mechanism = NULL, fast_token_enc = NULL,"
    " fast_expires_at = NULL WHERE account = ?1";

void clear_token(SQLite::Database& db, const std::string& account) {
  SQLite::Statement clear(db, kClearToken);
  clear.bind(1, tessarin_core::bare_jid(account));
  clear.exec();
}

struct StoredProfile {
  std::string user_agent_id;
  // The three token columns, present together (a check constraint keeps them so).
  std::optional<std::string> mechanism;
  std::optional<std::string> token_enc;
  std::int64_t expires_at = 0;
};

std::optional<StoredProfile> read_profile(SQLite::Database& db, const std::string& bare) {
  SQLite::Statement query(db,
                          "SELECT user_agent_id, fast_mechanism, fast_token_enc, fast_expires_at"
                          " FROM xmpp_auth_profiles WHERE account = ?1");
  query.bind(1, bare);
  if (!query.executeStep()) return std::nullopt;
  StoredProfile profile{.user_agent_id = query.getColumn(0).getString()};
  if (!query.getColumn(1).isNull() && !query.getColumn(2).isNull()) {
    profile.mechanism = query.getColumn(1).getString();
    profile.token_enc = query.getColumn(2).getString();
    profile.expires_at = query.getColumn(3).getInt64();
  }
  return profile;
}

// The token of a stored profile that may be offered to a server.
std::optional<StoredFastCredential> usable_credential(const StoredProfile& profile,
                                                      const std::string& account) {
  if (!profile.mechanism) return std::nullopt;
  if (profile.expires_at <= tessarin_core::time::now_unix()) {
    base::log::info(kLogTarget, "fast-authentication token of {} expired at {}; not offered",
                    account, profile.expires_at);
    return std::nullopt;
  }
  auto token = decrypt_password(*profile.token_enc);
  if (!token) {
    base::log::warn(kLogTarget,
                    "fast-authentication token of {} cannot be decrypted ({}); not offered",
                    account, token.error().to_string());
    return std::nullopt;
  }
  return StoredFastCredential{*profile.mechanism, std::move(*token), profile.expires_at};
}

}  // namespace

rt::Task<base::Result<std::vector<std::string>>> list_accounts(Pool pool) {
  co_return co_await pool.run([](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    SQLite::Statement query(db, "SELECT jid FROM accounts ORDER BY jid");
    std::vector<std::string> jids;
    while (query.executeStep()) jids.push_back(query.getColumn(0).getString());
    return jids;
  });
}

rt::Task<base::Result<void>> save_credentials(Pool pool, std::string jid, std::string password) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    auto encrypted = encrypt_password(password);
    if (!encrypted) return std::move(encrypted.error()).context("encrypt password");
    return immediate(db, [&](SQLite::Database& tx) -> base::Result<void> {
      SQLite::Statement stored(tx, "SELECT password_enc FROM credentials WHERE jid = ?1");
      stored.bind(1, jid);
      bool changed = false;
      if (stored.executeStep()) {
        auto previous = decrypt_password(stored.getColumn(0).getString());
        if (!previous) {
          base::log::warn(kLogTarget,
                          "stored password of {} cannot be decrypted ({}); replacing it and "
                          "clearing its fast-authentication token",
                          jid, previous.error().to_string());
        }
        changed = !previous || *previous != password;
      }
      stored.reset();

      SQLite::Statement account(tx,
                                "INSERT INTO accounts (jid, autoconnect) VALUES (?1, 1)"
                                " ON CONFLICT(jid) DO UPDATE SET autoconnect = 1");
      account.bind(1, jid);
      account.exec();
      SQLite::Statement credential(
          tx,
          "INSERT INTO credentials (jid, password_enc) VALUES (?1, ?2)"
          " ON CONFLICT(jid) DO UPDATE SET password_enc = excluded.password_enc");
      credential.bind(1, jid);
      credential.bind(2, *encrypted);
      credential.exec();
      if (changed) clear_token(tx, jid);
      return base::ok();
    });
  });
}

rt::Task<base::Result<std::optional<std::string>>> load_password(Pool pool, std::string jid) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        SQLite::Statement query(db, "SELECT password_enc FROM credentials WHERE jid = ?1");
        query.bind(1, jid);
        if (!query.executeStep()) return std::optional<std::string>();
        auto password = decrypt_password(query.getColumn(0).getString());
        if (!password) return std::move(password.error()).context("decrypt stored password");
        return std::optional<std::string>(std::move(*password));
      });
}

rt::Task<base::Result<void>> remove_credentials(Pool pool, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    const std::pair<const char*, std::string> deletes[] = {
        {"DELETE FROM xmpp_auth_profiles WHERE account = ?1", tessarin_core::bare_jid(jid)},
        {"DELETE FROM credentials WHERE jid = ?1", jid},
        {"DELETE FROM accounts WHERE jid = ?1", jid},
    };
    for (const auto& [sql, key] : deletes) {
      SQLite::Statement statement(db, sql);
      statement.bind(1, key);
      statement.exec();
    }
    return base::ok();
  });
}

rt::Task<base::Result<XmppAuthProfile>> load_or_create_xmpp_auth_profile(Pool pool,
                                                                         std::string account) {
  const std::string bare = tessarin_core::bare_jid(account);
  auto stored = co_await pool.run([&](SQLite::Database& db) -> base::Result<StoredProfile> {
    if (auto profile = read_profile(db, bare)) return std::move(*profile);
    SQLite::Statement create(db,
                             "INSERT INTO xmpp_auth_profiles (account, user_agent_id)"
                             " VALUES (?1, ?2) ON CONFLICT(account) DO NOTHING");
    create.bind(1, bare);
    create.bind(2, new_user_agent_id());
    create.exec();
    // Read again: when another writer made the row first, its id is the one to use.
    auto profile = read_profile(db, bare);
    if (!profile) return base::fail("auth profile missing after insert");
    return StoredProfile{.user_agent_id = std::move(profile->user_agent_id)};
  });
  if (!stored) co_return std::move(stored.error());
  co_return XmppAuthProfile{stored->user_agent_id, usable_credential(*stored, bare)};
}

rt::Task<base::Result<void>> store_fast_credential(Pool pool, std::string account,
                                                   std::string mechanism, std::string token,
                                                   std::int64_t expires_at) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    auto encrypted = encrypt_password(token);
    if (!encrypted) return std::move(encrypted.error()).context("encrypt token");
    SQLite::Statement store(
        db,
        "INSERT INTO xmpp_auth_profiles"
        " (account, user_agent_id, fast_mechanism, fast_token_enc, fast_expires_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(account) DO UPDATE SET"
        " fast_mechanism = excluded.fast_mechanism, fast_token_enc = excluded.fast_token_enc,"
        " fast_expires_at = excluded.fast_expires_at");
    store.bind(1, tessarin_core::bare_jid(account));
    store.bind(2, new_user_agent_id());
    store.bind(3, mechanism);
    store.bind(4, *encrypted);
    store.bind(5, expires_at);
    store.exec();
    return base::ok();
  });
}

rt::Task<base::Result<void>> clear_fast_credential(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    clear_token(db, account);
    return base::ok();
  });
}

std::string new_user_agent_id() {
  std::array<std::uint8_t, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without the generator there is nothing safe to fall back on.
    throw std::runtime_error("random generator failed");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = tessarin_core::runtime_fs::hex_lower(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace tessarin_data::db::account
