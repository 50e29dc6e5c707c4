#pragma once

// The one database of the application, `tessarin.db` in the data directory, and its two
// process-wide pools: the write pool (open) that every store writes and reads through, and the
// query-only read pool (open_read). Both are opened by their first user, from any thread, and
// kept for the life of the process: opening the write pool creates the data directory and the
// file, applies the schema migrations and the repair pass (run_migrations) and imports the
// legacy account-state file once. A failed opening is not remembered: the next user tries
// again from the start.
//
//   auto pool = co_await tessarin_data::db::open();
//   if (!pool) co_return std::move(pool.error());
//   auto label = co_await tessarin_data::db::app_state::omemo_device_label(*pool);
//
// Both pools hold at most 4 connections, wait at most 30 s for a free one and warn after 2 s;
// every connection waits up to 10 s for a lock another connection or process holds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/checkpoint.hpp"
#include "tessarin_data/db/migrator.hpp"
#include "tessarin_data/db/once_cell.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db {

inline constexpr std::string_view kLogTarget = "tessarin_data::db";

inline constexpr std::size_t kMaxConnections = 4;
// The in-memory pools of open_in_memory.
inline constexpr std::size_t kMaxMemoryConnections = 10;

using migrator::MIGRATOR;

// The cells of the process-wide pools; empty until their first successful opening, never
// emptied again (a closed pool stays in its cell).
extern OnceCell<Pool>& POOL;
extern OnceCell<Pool>& READ_POOL;

// The write pool, opened on first use (see the top of this file). Errors of the opening that
// this call ran: "create data dir", "sqlite data-dir task panicked: ...", "open sqlite db",
// "run migrations", "repair account-scoped chats". A failed legacy import is only logged.
rt::Task<base::Result<Pool>> open();
// The query-only read pool, opened on first use, always after the write pool (whose error it
// returns unchanged). Error: "open sqlite read pool".
rt::Task<base::Result<Pool>> open_read();
// The opening sequences themselves, without the cells.
rt::Task<base::Result<Pool>> open_uncached();
rt::Task<base::Result<Pool>> open_read_uncached();

// A new pool over a new, migrated in-memory database that only this pool's connections share
// and that disappears with the pool. Nothing is cached.
rt::Task<base::Result<Pool>> open_in_memory();

// Applies the schema migrations on one connection of the pool, then runs the repair pass of
// the chat list. Errors: "run migrations" or "repair account-scoped chats" over the cause.
rt::Task<base::Result<void>> run_migrations(Pool pool);

// At shutdown: closes the read pool, then checkpoints the write-ahead log with truncation
// (a failure is logged as a warning) and closes the write pool. Does nothing for a pool that
// was never opened.
rt::Task<void> close();

}  // namespace tessarin_data::db
