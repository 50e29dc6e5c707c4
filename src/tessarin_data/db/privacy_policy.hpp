#pragma once

// The published revisions of the privacy policy (`privacy_policy_revisions`), each inserted
// unacknowledged by a migration; acknowledged means this installation has shown it again, not
// that the user accepted it.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::privacy_policy {

// The platform whose revisions this system shows (rows without a platform apply to all).
inline constexpr std::string_view kPlatform = "sailfish";

// Whether the newest revision for the platform (highest version among the rows of that
// platform or of none) is still unacknowledged; marks every revision of every platform
// acknowledged in the same immediate transaction, so a revision is reported once.
rt::Task<base::Result<bool>> take_current_unacknowledged(Pool pool, std::string platform);

}  // namespace tessarin_data::db::privacy_policy
