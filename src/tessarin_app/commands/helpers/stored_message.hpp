#pragma once

// Stored messages found by any of their ids. Part of tessarin_app::commands::helpers.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_app::commands::helpers {

// The account's row, in whichever chat, whose uid, stanza id or origin id is `id` (its uid
// preferred, then its stanza id, then its origin id); none for an empty id or no row.
rt::Task<base::Result<std::optional<tessarin_core::models::XmppMessage>>> load_account_message(
    tessarin_data::db::Pool pool, std::string account, std::string id);

}  // namespace tessarin_app::commands::helpers
