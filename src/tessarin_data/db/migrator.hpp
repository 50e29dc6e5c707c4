#pragma once

// The schema migrations of tessarin.db: a fixed, ordered set of numbered SQL scripts built into
// the program (src/tessarin_data/db/migrations), and the runner that applies the ones a
// database has not recorded yet. Each applied migration is recorded in a ledger table of the
// same database with the SHA-384 checksum of its script; a database whose ledger disagrees with
// the built-in set is refused, never repaired.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace SQLite {
class Database;
}

namespace tessarin_data::db::migrator {

struct EmbeddedMigration {
  std::int64_t version;
  // A few lower-case words; recorded in the ledger, never compared.
  std::string_view description;
  // The SQL statements, run in order as one script inside one transaction.
  std::string_view script;
  // The SHA-384 digest of the script's bytes.
  std::array<std::uint8_t, 48> checksum;
};

// Every migration of the program, in ascending order of version.
extern const std::span<const EmbeddedMigration> MIGRATOR;

// The ledger: one row per applied migration.
inline constexpr std::string_view kLedgerTable = "schema_migrations";

// Brings `db` up to date with `set` (ascending versions): refuses a ledger that holds a
// half-applied migration, a version the set lacks or a checksum that differs from the set's,
// then applies every unrecorded migration in order, each in a transaction of its own with its
// ledger row. The first failure ends the run; migrations applied before it stay applied.
base::Result<void> run(SQLite::Database& db, std::span<const EmbeddedMigration> set);

// run() with the program's own set; a failure carries the context "run migrations".
base::Result<void> migrate(SQLite::Database& db);

}  // namespace tessarin_data::db::migrator
