#pragma once

// Clearing the usage statistics kept on the device: the traffic counters (`data_usage_hourly`,
// `data_usage_category`, `data_usage_peer`) and the connection events (`diagnostic_events`,
// `push_diag_events`). Each clearing is one immediate transaction: the first statement that
// fails rolls all of it back, so either every listed row goes or none.

#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::analytics {

// Deletes the account's rows of the five tables; the event ids of later rows go on counting.
rt::Task<base::Result<void>> clear_account(Pool pool, std::string account);
// Deletes every row of the five tables and resets the id counters of the two event tables, so
// that their next rows start again at id 1.
rt::Task<base::Result<void>> clear_all(Pool pool);

}  // namespace tessarin_data::db::analytics
