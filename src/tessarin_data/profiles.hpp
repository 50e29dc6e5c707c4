#pragma once

// The sign-in state of the application as the command layer reads and changes it, on the
// process-wide write pool (tessarin_data::db::open).

#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_data::profiles {

// The account to connect: empty after an explicit logout or when none is recorded.
rt::Task<base::Result<std::string>> read_last_jid();

// Makes the account the one in use (tessarin_data::db::app_state::set_active_account).
rt::Task<base::Result<void>> set_profile(std::string account);
// Records an explicit logout (tessarin_data::db::app_state::mark_explicit_logout).
rt::Task<base::Result<void>> mark_explicit_logout();
// Forgets the account in use: active_account becomes the empty text.
rt::Task<base::Result<void>> clear_saved_profile();

}  // namespace tessarin_data::profiles
