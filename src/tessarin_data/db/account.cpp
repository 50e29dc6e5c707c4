/*
 * Keeps accounts, encrypted passwords and fast-authentication profiles in SQLite, with the work on
 * the rows done in jobs passed to the pool. Passwords and tokens go through the same
 * encrypt_password and decrypt_password pair, so plaintext never enters an SQL statement. The two
 * are linked: saving a different password drops the token obtained under the old one. Profile
 * statements reduce the account to its bare JID first, while the account and credential rows use
 * the text as given. The user-agent id is written only when a profile row is inserted and survives
 * later token changes.
 */
#include "tessarin_data/db/account.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>
#include <openssl/rand.h>

#include "base/log.hpp"
#include "tessarin_core/jid_text.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::account {
namespace {

std::string first_text(SQLite::Statement& row) {
  return sql::text(row, 0);
}

void clear_token(SQLite::Database& db, const std::string& account) {
  // All three columns are cleared in one statement, because the table's check constraint allows
  // them only together. An account without a profile matches no row, which is not an error.
  sql::execute(db,
               "UPDATE xmpp_auth_profiles SET fast_mechanism = NULL, fast_token_enc = NULL,"
               " fast_expires_at = NULL WHERE account = ?1",
               tessarin_core::bare_jid(account));
}

struct StoredProfile {
  std::string user_agent_id;
  // The three token columns, present together (a check constraint keeps them so).
  std::optional<std::string> mechanism;
  std::optional<std::string> token_enc;
  std::int64_t expires_at = 0;
};

std::optional<StoredProfile> read_profile(SQLite::Database& db, const std::string& bare) {
  return sql::first(
      db,
      "SELECT user_agent_id, fast_mechanism, fast_token_enc, fast_expires_at"
      " FROM xmpp_auth_profiles WHERE account = ?1",
      [](SQLite::Statement& row) {
        // A NULL expiry becomes 0. That happens only when the other token columns are NULL too,
        // and usable_credential stops at those before it looks at the expiry.
        return StoredProfile{sql::text(row, 0), sql::optional_text(row, 1),
                             sql::optional_text(row, 2), sql::optional_integer(row, 3).value_or(0)};
      },
      bare);
}

// The token of a stored profile that may be offered to a server.
std::optional<StoredFastCredential> usable_credential(const StoredProfile& profile,
                                                      const std::string& account) {
  if (!profile.mechanism || !profile.token_enc) return std::nullopt;
  // A token is already unusable in the second it expires: with the clock at 1000, an expiry of
  // 1000 is left out and 1001 goes on to decryption. Checking this first avoids decrypting a token
  // that would be dropped anyway.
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
    // An unreadable token counts as absent rather than as an error, so the caller still gets the
    // profile and its user-agent id.
    return std::nullopt;
  }
  return StoredFastCredential{*profile.mechanism, std::move(*token), profile.expires_at};
}

}  // namespace

rt::Task<base::Result<std::vector<std::string>>> list_accounts(Pool pool) {
  co_return co_await pool.run([](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return sql::collect(db, "SELECT jid FROM accounts ORDER BY jid", first_text);
  });
}

rt::Task<base::Result<void>> save_credentials(Pool pool, std::string jid, std::string password) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // Encrypting before the transaction starts means that a cipher failure changes no row and no
    // write lock is held meanwhile.
    auto encrypted = encrypt_password(password);
    if (!encrypted) return std::move(encrypted.error()).context("encrypt password");
    // The immediate transaction takes the write lock before the first read, so no other writer can
    // replace the password between the comparison and the update.
    return immediate(db, [&](SQLite::Database& tx) -> base::Result<void> {
      const auto stored =
          sql::first(tx, "SELECT password_enc FROM credentials WHERE jid = ?1", first_text, jid);
      // Stays false on a first sign-in: with no stored password there is nothing to differ from,
      // and an existing token is kept.
      bool changed = false;
      if (stored) {
        auto previous = decrypt_password(*stored);
        if (!previous) {
          base::log::warn(kLogTarget,
                          "stored password of {} cannot be decrypted ({}); replacing it and "
                          "clearing its fast-authentication token",
                          jid, previous.error().to_string());
        }
        // The decrypted texts are compared, not the stored ones, because a random vector makes two
        // encryptions of one password differ. The test for a failed decryption must stay on the
        // left, since it guards the dereference.
        changed = !previous || *previous != password;
      }
      sql::execute(tx,
                   "INSERT INTO accounts (jid, autoconnect) VALUES (?1, 1)"
                   " ON CONFLICT(jid) DO UPDATE SET autoconnect = 1",
                   jid);
      // Runs even for an unchanged password, which merely gets a new ciphertext.
      sql::execute(tx,
                   "INSERT INTO credentials (jid, password_enc) VALUES (?1, ?2)"
                   " ON CONFLICT(jid) DO UPDATE SET password_enc = excluded.password_enc",
                   jid, *encrypted);
      if (changed) clear_token(tx, jid);
      return base::ok();
    });
  });
}

rt::Task<base::Result<std::optional<std::string>>> load_password(Pool pool, std::string jid) {
  co_return co_await pool.run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::string>> {
        const auto stored =
            sql::first(db, "SELECT password_enc FROM credentials WHERE jid = ?1", first_text, jid);
        // No stored password is a success with an empty optional, so callers can tell it from a
        // password that exists but cannot be decrypted.
        if (!stored) return std::optional<std::string>();
        auto password = decrypt_password(*stored);
        if (!password) return std::move(password.error()).context("decrypt stored password");
        return std::optional<std::string>(std::move(*password));
      });
}

rt::Task<base::Result<void>> remove_credentials(Pool pool, std::string jid) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // The account row goes last, so if an earlier delete fails, list_accounts still returns the
    // account and the removal can be repeated.
    sql::execute(db, "DELETE FROM xmpp_auth_profiles WHERE account = ?1",
                 tessarin_core::bare_jid(jid));
    sql::execute(db, "DELETE FROM credentials WHERE jid = ?1", jid);
    sql::execute(db, "DELETE FROM accounts WHERE jid = ?1", jid);
    return base::ok();
  });
}

rt::Task<base::Result<XmppAuthProfile>> load_or_create_xmpp_auth_profile(Pool pool,
                                                                         std::string account) {
  const std::string bare = tessarin_core::bare_jid(account);
  auto stored = co_await pool.run([&](SQLite::Database& db) -> base::Result<StoredProfile> {
    if (auto profile = read_profile(db, bare)) return std::move(*profile);
    // Between the read above and this insert another writer may add the row. DO NOTHING turns that
    // conflict into a no-op instead of an error or an overwritten id.
    sql::execute(db,
                 "INSERT INTO xmpp_auth_profiles (account, user_agent_id)"
                 " VALUES (?1, ?2) ON CONFLICT(account) DO NOTHING",
                 bare, new_user_agent_id());
    // Read again: when another writer made the row first, its id is the one to use.
    auto profile = read_profile(db, bare);
    if (!profile) return base::fail("auth profile missing after insert");
    // Only the id is passed on, so a call that had to take the insert path returns no credential,
    // even if the other writer has already stored a token.
    return StoredProfile{.user_agent_id = std::move(profile->user_agent_id)};
  });
  if (!stored) co_return std::move(stored.error());
  // The token is decrypted here, after the database job has ended, so the cipher work does not
  // occupy a pooled connection.
  co_return XmppAuthProfile{stored->user_agent_id, usable_credential(*stored, bare)};
}

rt::Task<base::Result<void>> store_fast_credential(Pool pool, std::string account,
                                                   std::string mechanism, std::string token,
                                                   std::int64_t expires_at) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    auto encrypted = encrypt_password(token);
    if (!encrypted) return std::move(encrypted.error()).context("encrypt token");
    // A new id is generated on each call but is used only if the row is inserted. The conflict
    // branch leaves user_agent_id out on purpose, so an existing profile keeps its own, and it
    // replaces the three token columns together.
    sql::execute(db,
                 "INSERT INTO xmpp_auth_profiles"
                 " (account, user_agent_id, fast_mechanism, fast_token_enc, fast_expires_at)"
                 " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(account) DO UPDATE SET"
                 " fast_mechanism = excluded.fast_mechanism,"
                 " fast_token_enc = excluded.fast_token_enc,"
                 " fast_expires_at = excluded.fast_expires_at",
                 tessarin_core::bare_jid(account), new_user_agent_id(), mechanism, *encrypted,
                 expires_at);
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
  // The high half of byte 6 becomes 4, the UUID version, and the top two bits of byte 8 become 10,
  // the variant. For example, 0xff turns into 0x4f and 0xbf respectively; the remaining 122 bits
  // stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = tessarin_core::runtime_fs::hex_lower(bytes);
  // The 32 digits are cut 8-4-4-4-12, which makes 36 characters with the hyphens. Bytes 6 and 8
  // start at digits 12 and 16, so the version and variant digits open the third and fourth groups.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace tessarin_data::db::account
