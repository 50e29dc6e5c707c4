/*
 * Brings a SQLite database up to a given set of embedded migrations and records each one in the
 * `schema_migrations` table. run() first reads that ledger, refuses a database that holds an
 * unfinished or unknown version, then walks the set in order, applying what is not recorded and
 * comparing checksums for what is. Each migration commits in one transaction with its ledger row,
 * so a failure leaves the earlier ones in place and the next run resumes from there. SQLite
 * exceptions are turned into error results.
 */
#include "tessarin_data/db/migrator.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/core.h>
#include <sqlite3.h>

namespace tessarin_data::db::migrator {
namespace {

constexpr const char* kCreateLedger =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

base::Error database_failure(const SQLite::Exception& e) {
  return base::fail(fmt::format("while executing migrations: {}", e.what()));
}

// Ends the open transaction, if SQLite has not ended it already.
void roll_back(SQLite::Database& db) {
  // A nonzero value means that no transaction is open. SQLite rolls back by itself on some errors,
  // and a ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db.getHandle()) != 0) return;
  try {
    db.exec("ROLLBACK");
  } catch (const SQLite::Exception&) {
    // The connection is left as SQLite left it; the error that brought us here is reported.
  }
}

using Ledger = std::map<std::int64_t, std::vector<std::uint8_t>>;

base::Result<Ledger> read_ledger(SQLite::Database& db) {
  try {
    db.exec(kCreateLedger);
    // One unsuccessful row blocks the whole run until someone removes it by hand; apply() itself
    // writes just successful rows.
    SQLite::Statement unfinished(
        db, "SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (unfinished.executeStep()) {
      return base::fail(
          fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                      unfinished.getColumn(0).getInt64(), kLedgerTable));
    }
    Ledger ledger;
    SQLite::Statement rows(db, "SELECT version, checksum FROM schema_migrations ORDER BY version");
    while (rows.executeStep()) {
      const SQLite::Column checksum = rows.getColumn(1);
      const auto* bytes = static_cast<const std::uint8_t*>(checksum.getBlob());
      // Copies the checksum, since the blob pointer is valid only until the next step.
      ledger.emplace(rows.getColumn(0).getInt64(),
                     std::vector<std::uint8_t>(bytes, bytes + checksum.getBytes()));
    }
    return ledger;
  } catch (const SQLite::Exception& e) {
    return database_failure(e);
  }
}

base::Result<void> apply(SQLite::Database& db, const EmbeddedMigration& migration) {
  try {
    db.exec("BEGIN");
  } catch (const SQLite::Exception& e) {
    return database_failure(e);
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    // Runs inside the transaction opened above, so a script cannot contain its own BEGIN.
    db.exec(std::string(migration.script));
  } catch (const SQLite::Exception& e) {
    roll_back(db);
    return base::fail(fmt::format("while executing migration {}: {}", migration.version, e.what()));
  }
  try {
    // The row goes in before COMMIT, so script and record take effect together. The -1 stands
    // until the elapsed time, which includes the commit, is known.
    SQLite::Statement record(db,
                             "INSERT INTO schema_migrations"
                             " (version, description, success, checksum, execution_time)"
                             " VALUES (?1, ?2, TRUE, ?3, -1)");
    record.bind(1, migration.version);
    record.bind(2, std::string(migration.description));
    record.bind(3, migration.checksum.data(), static_cast<int>(migration.checksum.size()));
    record.exec();
    db.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    roll_back(db);
    return database_failure(e);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  try {
    SQLite::Statement timing(db,
                             "UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2");
    timing.bind(1, static_cast<std::int64_t>(elapsed.count()));
    timing.bind(2, migration.version);
    timing.exec();
  } catch (const SQLite::Exception& e) {
    // The migration is already committed here, so an error stops the run but leaves it recorded
    // with -1.
    return database_failure(e);
  }
  return base::ok();
}

}  // namespace

base::Result<void> run(SQLite::Database& db, std::span<const EmbeddedMigration> set) {
  auto ledger = read_ledger(db);
  if (!ledger) return ledger.error();

  for (const auto& [version, checksum] : *ledger) {
    // Needs a set sorted by ascending version. A database at version 3 given a set that ends at 2
    // is refused before anything is applied.
    if (!std::ranges::binary_search(set, version, {}, &EmbeddedMigration::version)) {
      return base::fail(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version));
    }
  }

  for (const EmbeddedMigration& migration : set) {
    const auto recorded = ledger->find(migration.version);
    if (recorded == ledger->end()) {
      if (auto applied = apply(db, migration); !applied) return applied;
    } else if (!std::ranges::equal(recorded->second, migration.checksum)) {
      return base::fail(fmt::format("migration {} was previously applied but has been modified",
                                    migration.version));
    }
  }
  return base::ok();
}

base::Result<void> migrate(SQLite::Database& db) {
  return run(db, MIGRATOR).context("run migrations");
}

}  // namespace tessarin_data::db::migrator
