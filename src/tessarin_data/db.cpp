/*
 * Opens, prepares and closes the SQLite pools. The cached entry points, open and open_read, go
 * through a cell that runs the matching uncached sequence. The write sequence makes the directory,
 * opens the file, migrates and then imports old state, each step relying on the one before. The
 * read sequence does none of this preparation, so it must follow the write one. In-memory pools
 * share the migration step but bypass the cells.
 */
#include "tessarin_data/db.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/chat.hpp"
#include "tessarin_data/db/connection.hpp"

namespace tessarin_data::db {

// Never destroyed: pools may still be in use while the process exits.
OnceCell<Pool>& POOL = *new OnceCell<Pool>();
OnceCell<Pool>& READ_POOL = *new OnceCell<Pool>();

namespace {

// Creates the data directory on the blocking pool.
rt::Task<base::Result<void>> create_data_dir(std::filesystem::path data_dir) {
  // The job holds its own copy of the path, so it does not refer to this coroutine's variables
  // from another thread.
  auto create = [data_dir] { return connection::create_data_dir(data_dir); };
  try {
    co_return co_await rt::spawn_blocking(std::move(create));
  } catch (const std::exception& e) {
    // Must come before the conversion below; otherwise a cancellation would be reported as an
    // ordinary directory failure.
    rt::rethrow_if_cancelled();  // the caller's own abort
    co_return base::fail(std::string("sqlite data-dir task panicked: ") + e.what());
  }
}

PoolOptions file_pool_options(std::string name, std::filesystem::path file, connection::Role role) {
  return {
      .name = std::move(name),
      .open_connection = [file = std::move(file), role] { return connection::open(file, role); },
      .max_connections = kMaxConnections};
}

}  // namespace

rt::Task<base::Result<Pool>> open() {
  co_return co_await POOL.get_or_try_init(open_uncached);
}

rt::Task<base::Result<Pool>> open_read() {
  // The read sequence neither creates the file nor migrates it, so a successful write opening has
  // to come first. The write pool itself is not needed here, only its error.
  if (auto write = co_await open(); !write) co_return std::move(write.error());
  co_return co_await READ_POOL.get_or_try_init(open_read_uncached);
}

rt::Task<base::Result<Pool>> open_uncached() {
  const auto data_dir = tessarin_core::paths::data_dir();
  if (auto created = co_await create_data_dir(data_dir); !created) {
    co_return std::move(created.error());
  }
  PoolOptions options =
      file_pool_options("write", connection::database_path(data_dir), connection::Role::Write);
  auto pool = co_await Pool::open(std::move(options));
  if (!pool) co_return pool;
  if (auto migrated = co_await run_migrations(*pool); !migrated) {
    // The caller receives only the error and could not close this pool itself, so it is closed
    // here.
    co_await pool->close();
    co_return std::move(migrated.error());
  }
  // Runs after the migrations because it writes into the migrated schema. Its failure leaves the
  // pool usable, so the opening still succeeds.
  if (auto imported = co_await app_state::import_legacy_account_state(*pool); !imported) {
    base::log::warn(kLogTarget, "legacy account_state import failed: {}",
                    imported.error().message());
  }
  co_return pool;
}

rt::Task<base::Result<Pool>> open_read_uncached() {
  PoolOptions options = file_pool_options(
      "read", connection::database_path(tessarin_core::paths::data_dir()), connection::Role::Read);
  co_return co_await Pool::open(std::move(options));
}

rt::Task<base::Result<Pool>> open_in_memory() {
  PoolOptions options{
      .name = "memory",
      .open_connection =
          [uri = connection::new_memory_uri()] { return connection::open_memory(uri); },
      .max_connections = kMaxMemoryConnections};
  auto pool = co_await Pool::open(std::move(options));
  if (!pool) co_return pool;
  if (auto migrated = co_await run_migrations(*pool); !migrated) {
    co_await pool->close();
    co_return std::move(migrated.error());
  }
  co_return pool;
}

rt::Task<base::Result<void>> run_migrations(Pool pool) {
  auto migrated = co_await pool.run(
      [](SQLite::Database& db) -> base::Result<void> { return migrator::run(db, MIGRATOR); });
  if (!migrated) co_return std::move(migrated.error()).context("run migrations");
  // The repair works on the migrated tables, so it runs only after the migrations succeed. This is
  // the last use of the pool handle, hence the move.
  auto repaired = co_await chat::repair_account_scoped_chats(std::move(pool));
  if (!repaired) co_return std::move(repaired.error()).context("repair account-scoped chats");
  co_return base::ok();
}

rt::Task<void> close() {
  // Readers go first: a truncating checkpoint cannot reset the log while another connection still
  // reads from it.
  if (auto read = READ_POOL.get()) co_await read->close();
  auto write = POOL.get();
  // Without a write pool there is no read pool either, because open_read fills its cell only after
  // open succeeds.
  if (!write) co_return;
  auto checkpoint = co_await write->run([](SQLite::Database& db) -> base::Result<void> {
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return base::ok();
  });
  if (!checkpoint) {
    base::log::warn(kLogTarget, "shutdown wal_checkpoint failed: {}",
                    checkpoint.error().to_string());
  }
  co_await write->close();
}

}  // namespace tessarin_data::db
