// The one-time import of the legacy account-state file. Part of tessarin_data::db::app_state.

#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_data::db::app_state {
namespace {

constexpr const char* kStateFile = "account_state.json";
constexpr const char* kMarkerFile = "had_saved_profile";

// The file's state; none when it cannot be read or is not a valid state.
std::optional<LegacyAccountState> read_state_file(const std::filesystem::path& file) {
  // A failed read, a missing file and text that is not UTF-8 all come out as none, so the import
  // goes on to its deletions.
  auto content = tessarin_core::runtime_fs::read_file_if_exists(file);
  if (!content || !*content || !base::is_valid_utf8(**content)) return std::nullopt;
  auto state = legacy_account_state_from_json(**content);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace

// The database wins: the file counts only while there is neither an active account nor an explicit
// logout. Every database error returns before the deletions, so both files are still there for
// another attempt.
rt::Task<base::Result<void>> import_legacy_account_state(Pool pool) {
  const auto state_file = tessarin_core::paths::config_dir() / kStateFile;
  const auto marker_file = tessarin_core::paths::cache_dir() / kMarkerFile;

  auto account = co_await active_account(pool);
  if (!account) co_return std::move(account.error());
  if (!*account) {
    auto logged_out = co_await is_explicit_logout(pool);
    if (!logged_out) co_return std::move(logged_out.error());
    if (!*logged_out) {
      if (auto state = read_state_file(state_file)) {
        const std::string& named = state->last_jid.empty() ? state->last_profile : state->last_jid;
        const std::string bare = named.substr(0, named.find('/'));
        base::Result<void> written = base::ok();
        if (state->explicit_logout) {
          written = co_await mark_explicit_logout(pool);
        } else if (!bare.empty()) {
          written = co_await set_active_account(pool, bare);
        }
        if (!written) co_return written;
      }
    }
  }

  // Reached even when nothing was imported. A file that cannot be removed does not fail the
  // import.
  std::error_code ignored;
  std::filesystem::remove(state_file, ignored);
  std::filesystem::remove(marker_file, ignored);
  co_return base::ok();
}

}  // namespace tessarin_data::db::app_state
