/*
 * Keeps the push bookkeeping in SQLite. Account states and gateway domains live in tables of their
 * own, reached through a closure that the pool runs on a connection; the validation of a push
 * token lives in three application-state keys, read and written one after another. The stored
 * token fingerprint decides whether the state and message beside it count, so it is checked first
 * on loading and overwritten first on clearing.
 */
#include "tessarin_data/db/push.hpp"

#include <array>

#include <openssl/sha.h>

#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_data::db::push {
namespace {

// SELECT EXISTS(...) of a statement without values.
rt::Task<base::Result<bool>> exists(Pool pool, const char* query) {
  // The closure captures by reference, which works because the coroutine's own parameters live in
  // its frame until the awaited run ends. `query` is a bare pointer, so its text must outlive the
  // task, as the string literals passed below do.
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<bool> {
    return db.execAndGet(query).getInt64() != 0;
  });
}

}  // namespace

std::string token_fingerprint(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return tessarin_core::runtime_fs::hex_lower(digest);
}

rt::Task<base::Result<PushAccountState>> load_account_state(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<PushAccountState> {
    return sql::first(
               db,
               "SELECT cleanup_required, xmpp_push_enabled FROM push_account_state"
               " WHERE account = ?1",
               [](SQLite::Statement& row) {
                 // The clean-up flag is tested first and wins: flags (1, 0) and (1, 1) both give
                 // CleanupRequired, (0, 1) gives Enabled and (0, 0) Disabled.
                 if (sql::integer(row, 0) != 0) return PushAccountState::CleanupRequired;
                 return sql::integer(row, 1) != 0 ? PushAccountState::Enabled
                                                  : PushAccountState::Disabled;
               },
               account)
        .value_or(PushAccountState::Disabled);
  });
}

rt::Task<base::Result<void>> save_account_state(Pool pool, std::string account,
                                                PushAccountState state) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<void> {
    // SQLite accepts ON CONFLICT(account) only with a unique index on that column; a second save
    // then overwrites both flags and the time instead of adding a row. Enabled is stored as (0, 1)
    // and CleanupRequired as (1, 1), so load_account_state reads back the state that was saved.
    sql::execute(db,
                 "INSERT INTO push_account_state"
                 " (account, cleanup_required, xmpp_push_enabled, updated_at)"
                 " VALUES (?1, ?2, ?3, unixepoch()) ON CONFLICT(account) DO UPDATE SET"
                 " cleanup_required = excluded.cleanup_required,"
                 " xmpp_push_enabled = excluded.xmpp_push_enabled,"
                 " updated_at = excluded.updated_at",
                 account, state == PushAccountState::CleanupRequired,
                 state != PushAccountState::Disabled);
    return base::ok();
  });
}

rt::Task<base::Result<bool>> has_account_states(Pool pool) {
  return exists(std::move(pool), "SELECT EXISTS(SELECT 1 FROM push_account_state)");
}

rt::Task<base::Result<bool>> any_cleanup_required(Pool pool) {
  return exists(std::move(pool),
                "SELECT EXISTS(SELECT 1 FROM push_account_state WHERE cleanup_required != 0)");
}

rt::Task<base::Result<ValidationStatus>> load_validation_state(Pool pool, std::string token) {
  auto recorded = co_await app_state::get(pool, std::string(kValidationToken));
  if (!recorded) co_return std::move(recorded.error());
  // A key that was never set holds no value and compares unequal to any fingerprint, so it ends
  // here like a foreign token, as an ordinary result and not as an error.
  if (*recorded != token_fingerprint(token)) co_return ValidationStatus();
  auto state = co_await app_state::get(pool, std::string(kValidationState));
  if (!state) co_return std::move(state.error());
  auto message = co_await app_state::get(pool, std::string(kValidationMessage));
  if (!message) co_return std::move(message.error());
  // With a matching fingerprint, a missing state or message still is no error: it is read as empty
  // text.
  co_return ValidationStatus{validation_state_from_str(state->value_or("")), message->value_or("")};
}

rt::Task<base::Result<void>> clear_validation_state(Pool pool) {
  const std::pair<std::string_view, std::string_view> cleared[] = {
      {kValidationToken, ""},
      {kValidationState, tessarin_core::enums::as_protocol(PushValidationState::NotConfigured)},
      {kValidationMessage, ""},
  };
  // The order of the list matters. Once the fingerprint is overwritten, load_validation_state no
  // longer matches the token, so a failure at the second or third key leaves old text behind that
  // is not reported any more.
  for (const auto& [key, value] : cleared) {
    auto set = co_await app_state::set(pool, std::string(key), std::string(value));
    if (!set) co_return set;
  }
  co_return base::ok();
}

rt::Task<base::Result<std::vector<std::string>>> load_gateways(Pool pool, std::string account) {
  co_return co_await pool.run([&](SQLite::Database& db) -> base::Result<std::vector<std::string>> {
    return sql::collect(
        db, "SELECT domain FROM push_gateways WHERE account = ?1 ORDER BY domain",
        [](SQLite::Statement& row) { return sql::text(row, 0); }, account);
  });
}

rt::Task<base::Result<void>> replace_gateways(Pool pool, std::string account,
                                              std::vector<std::string> domains) {
  co_return co_await pool.transaction([&](SQLite::Database& db) -> base::Result<void> {
    // Deleting and inserting share the transaction, so a failed insert brings the old list back.
    // An empty `domains` simply removes the account's gateways.
    sql::execute(db, "DELETE FROM push_gateways WHERE account = ?1", account);
    for (const std::string& domain : domains) {
      // OR IGNORE lets the list contain duplicates: "sms.x", "irc.x", "sms.x" leaves two rows.
      sql::execute(db, "INSERT OR IGNORE INTO push_gateways (account, domain) VALUES (?1, ?2)",
                   account, domain);
    }
    return base::ok();
  });
}

}  // namespace tessarin_data::db::push
