/*
 * Reads and changes the stored sign-in state. Each operation first awaits the shared pool and
 * returns the error if it cannot be opened, so nothing is read or written in that case; the rest
 * is left to the app_state functions.
 */
#include "tessarin_data/profiles.hpp"

#include <utility>

#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_data::profiles {

rt::Task<base::Result<std::string>> read_last_jid() {
  auto pool = co_await db::open();
  if (!pool) co_return std::move(pool.error());
  auto logged_out = co_await db::app_state::is_explicit_logout(*pool);
  if (!logged_out) co_return std::move(logged_out.error());
  // The logout mark is tested before the account is read, so an account that is still recorded is
  // not offered for connecting after an explicit logout.
  if (*logged_out) co_return std::string();
  auto account = co_await db::app_state::active_account(*pool);
  if (!account) co_return std::move(account.error());
  co_return account->value_or(std::string());
}

rt::Task<base::Result<void>> set_profile(std::string account) {
  auto pool = co_await db::open();
  if (!pool) co_return std::move(pool.error());
  co_return co_await db::app_state::set_active_account(*pool, std::move(account));
}

rt::Task<base::Result<void>> mark_explicit_logout() {
  auto pool = co_await db::open();
  if (!pool) co_return std::move(pool.error());
  co_return co_await db::app_state::mark_explicit_logout(*pool);
}

rt::Task<base::Result<void>> clear_saved_profile() {
  auto pool = co_await db::open();
  if (!pool) co_return std::move(pool.error());
  // This writes the active-account key alone and does not record a logout.
  co_return co_await db::app_state::set(*pool, std::string(db::app_state::kActiveAccount), "");
}

}  // namespace tessarin_data::profiles
