/*
 * Runs the migration runner against a database opened fresh in each test, mostly with a
 * three-script toy set, and separately checks the numbering, descriptions and checksums of the
 * program's own set. A test either lets run() build the ledger or starts from an empty one and
 * plants rows by hand, then runs and compares ledger rows, existing tables and the exact error
 * text. Rows can be planted only after run() has created the ledger table, so empty_ledger() comes
 * before record().
 */
#include "tessarin_data/db/migrator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>

#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db::migrator {
namespace {
namespace migrator_test {

using test_support::TempDir;

// Recomputes a checksum from the script text, so expected values do not depend on the digests
// stored in a migration set.
std::array<std::uint8_t, 48> sha384(std::string_view text) {
  std::array<std::uint8_t, 48> digest{};
  unsigned int size = 0;
  // SHA-384 yields 48 bytes, exactly the size of the array; a digest with a longer output, such as
  // the 64 bytes of SHA-512, would write past its end. The length goes to `size`, which the call
  // fills and nothing reads.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha384(), nullptr);
  return digest;
}

// The result holds a view of `script`, not a copy, so the text must outlive the migration. The
// callers here pass string literals, which do. The checksum is taken from the same text, so a toy
// migration always agrees with itself.
EmbeddedMigration toy(std::int64_t version, std::string_view script) {
  return {version, "toy migration", script, sha384(script)};
}

// A small set of its own, so that the runner's rules can be tried without the real schema.
const std::vector<EmbeddedMigration> kToySet = {
    toy(1, "CREATE TABLE a (x INTEGER);"),
    toy(2, "CREATE TABLE b (y INTEGER); INSERT INTO a (x) VALUES (2);"),
    toy(4, "CREATE TABLE c (z INTEGER);"),
};

// An owning copy of one ledger row, usable after the statement is gone. The defaulted comparison
// takes in installed_on and execution_time too, which lets a test notice a row that was rewritten
// with the same version and checksum.
struct LedgerRow {
  std::int64_t version;
  std::string description;
  std::string installed_on;
  std::int64_t success;
  std::int64_t execution_time;
  std::vector<std::uint8_t> checksum;
  bool operator==(const LedgerRow&) const = default;
};

// Sorting by version makes row i line up with entry i of an ascending set, whatever order the rows
// were inserted in. Preparing the statement throws when the ledger table does not exist.
std::vector<LedgerRow> ledger(SQLite::Database& db) {
  std::vector<LedgerRow> rows;
  SQLite::Statement q(db,
                      "SELECT version, description, installed_on, success, execution_time,"
                      " checksum FROM schema_migrations ORDER BY version");
  while (q.executeStep()) {
    // SQLite owns the blob memory and may release it at the next step, so the bytes are copied
    // into a vector before the loop goes on. Column 5 also supplies the length, as a blob has no
    // terminator.
    const auto* bytes = static_cast<const std::uint8_t*>(q.getColumn(5).getBlob());
    rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                    q.getColumn(2).getString(), q.getColumn(3).getInt64(),
                    q.getColumn(4).getInt64(),
                    std::vector<std::uint8_t>(bytes, bytes + q.getColumn(5).getBytes())});
  }
  return rows;
}

// Lists recorded versions without looking at `success`, so a half-applied migration would appear
// here as well.
std::vector<std::int64_t> versions(SQLite::Database& db) {
  std::vector<std::int64_t> out;
  for (const LedgerRow& row : ledger(db)) out.push_back(row.version);
  return out;
}

// Shows whether a toy script ran: in kToySet version 1 creates table a, version 2 table b and
// version 4 table c.
bool has_table(SQLite::Database& db, const std::string& name) {
  return db.tableExists(name);
}

// Returns the first column of the first row, so it also serves for a plain value such as `SELECT x
// FROM a`. A query that yields no row throws.
std::int64_t count(SQLite::Database& db, const std::string& sql) {
  return db.execAndGet(sql).getInt64();
}

// Records a version with the given checksum, as an earlier run would have.
void record(SQLite::Database& db, std::int64_t version, std::span<const std::uint8_t> checksum,
            bool success = true) {
  // installed_on is left out, so the table's own definition decides what it holds. The description
  // 'recorded' matches no toy migration, which is harmless because descriptions are never
  // compared.
  SQLite::Statement insert(db,
                           "INSERT INTO schema_migrations"
                           " (version, description, success, checksum, execution_time)"
                           " VALUES (?1, 'recorded', ?2, ?3, 0)");
  // Parameters count from 1. The pointer-and-length form of bind stores the checksum as a blob,
  // the form in which ledger() reads it back.
  insert.bind(1, version);
  insert.bind(2, success ? 1 : 0);
  insert.bind(3, checksum.data(), static_cast<int>(checksum.size()));
  insert.exec();
}

// A database whose ledger table exists and is empty.
SQLite::Database empty_ledger(const TempDir& dir) {
  // An empty set has nothing to apply, yet the run still creates the ledger table, so the planted
  // rows meet the runner's real table definition and not a copy kept here. EXPECT is used because
  // ASSERT can only stand in a function returning void.
  auto db = test_support::open_database(dir);
  EXPECT_TRUE(run(db, {}).has_value());
  return db;
}

// Pins the released set: a migration that is added, removed, renumbered or renamed has to be
// changed here too.
TEST(MigratorTest, ProgramSetHoldsEveryVersionWithItsDescriptionAndChecksum) {
  // 96 and 97 were never released.
  const std::vector<std::string_view> descriptions = {"baseline",
                                                      "message encryption mode",
                                                      "entity service",
                                                      "reset entity service",
                                                      "chats closed",
                                                      "reset entity service",
                                                      "reset entity service",
                                                      "reset entity service",
                                                      "sm max resume secs",
                                                      "chats photo room title",
                                                      "chats session flags",
                                                      "muc occupants real jid",
                                                      "pending read markers",
                                                      "remove chat membership flags",
                                                      "omemo decrypt claims",
                                                      "chats room description",
                                                      "account scoped chat keys",
                                                      "backfill empty chat previews",
                                                      "push raw is processed",
                                                      "push muc catchup queue",
                                                      "push muc catchup attempts",
                                                      "resume replay buffer",
                                                      "disco cache full info",
                                                      "muc occupant identifiers",
                                                      "muc mention permissions",
                                                      "message mentions",
                                                      "muc occupant identifiers real jid",
                                                      "drop resume replay buffer",
                                                      "data usage",
                                                      "roster versions",
                                                      "data usage details",
                                                      "push usage stanzas",
                                                      "push raw usage columns",
                                                      "message retraction",
                                                      "bookmark extensions",
                                                      "pending supersessions",
                                                      "retraction reason",
                                                      "omemo session bundles",
                                                      "diagnostic events",
                                                      "push diag events",
                                                      "data usage rollups",
                                                      "presence and subscriptions",
                                                      "privacy policy revisions",
                                                      "repair legacy omemo sessions",
                                                      "pending read markers created ts",
                                                      "pending supersessions created ts",
                                                      "message readers",
                                                      "supersession author",
                                                      "push account state",
                                                      "sailfish notifications",
                                                      "omemo session health",
                                                      "omemo session repair backoff",
                                                      "chat notification settings",
                                                      "xmpp auth profile",
                                                      "omemo next prekey id",
                                                      "contact location",
                                                      "pending message attachments",
                                                      "message attached to",
                                                      "place name cache",
                                                      "contact presence caps ver",
                                                      "place name cache coords",
                                                      "ambient location",
                                                      "contact location item id",
                                                      "contact location label",
                                                      "ambient location address",
                                                      "mam window complete",
                                                      "mam verify resume",
                                                      "roster local nick",
                                                      "message send attempts",
                                                      "message occupant id",
                                                      "reader occupant id",
                                                      "contact location encrypted",
                                                      "drop chats photo",
                                                      "message reader identity",
                                                      "push omemo announce queue",
                                                      "muc join retry",
                                                      "sm send accounting",
                                                      "account not empty",
                                                      "send attempt backoff",
                                                      "messages sm pending index",
                                                      "chats time between sends",
                                                      "reverify muc mam",
                                                      "mam ranges",
                                                      "contact language",
                                                      "pending message translations",
                                                      "muc avatar fetch queue",
                                                      "contact language outgoing",
                                                      "omemo trust",
                                                      "client feedback",
                                                      "omemo trust notices",
                                                      "omemo manually verified",
                                                      "omemo trust message claims",
                                                      "omemo device labels",
                                                      "omemo unresponded received",
                                                      "channels",
                                                      "channel servers",
                                                      "channel avatars",
                                                      "channel item content type",
                                                      "channel meta fetched",
                                                      "omemo trust claim senders",
                                                      "push raw writer check",
                                                      "omemo ratchet health",
                                                      "omemo2 opt out",
                                                      "channel item fetch queue",
                                                      "discovered channels",
                                                      "discovered channel node kind",
                                                      "contact last seen",
                                                      "contact last seen checked",
                                                      "message ids unique per chat",
                                                      "contact presence status text",
                                                      "whisper plaintext",
                                                      "privacy policy platform",
                                                      "privacy policy rewrite",
                                                      "held supersession occupant id",
                                                      "messages unsent index"};
  // Both sizes are asserted before the loop because it indexes both lists with the same i.
  // Versions 1 to 95 and 98 to 117 make 95 + 20 = 115 entries.
  ASSERT_EQ(MIGRATOR.size(), 115u);
  ASSERT_EQ(descriptions.size(), 115u);
  std::int64_t expected_version = 1;
  for (std::size_t i = 0; i < MIGRATOR.size(); ++i) {
    // Steps over the gap: index 94 holds version 95, index 95 then expects 98, and the last index,
    // 114, expects 117.
    if (expected_version == 96) expected_version = 98;
    EXPECT_EQ(MIGRATOR[i].version, expected_version);
    EXPECT_EQ(MIGRATOR[i].description, descriptions[i]) << "version " << MIGRATOR[i].version;
    // Catches a script edited without its checksum. Changing both together satisfies this line,
    // but run() then refuses every database whose ledger holds the old checksum, so a schema
    // change belongs in a new version.
    EXPECT_EQ(MIGRATOR[i].checksum, sha384(MIGRATOR[i].script))
        << "version " << MIGRATOR[i].version;
    ++expected_version;
  }
  // Below the gap the index is the version less one, so index 43 is version 44. It keeps its
  // number and ledger row even though its script alters nothing.
  EXPECT_EQ(MIGRATOR[43].script, "SELECT 1;");  // 44 changes nothing
}

// Starts without any ledger table, so the run has to create it before it can record anything.
TEST(MigratorTest, AppliesEverythingInOrderAndRecordsEachMigration) {
  TempDir dir;
  auto db = test_support::open_database(dir);
  ASSERT_TRUE(run(db, kToySet).has_value());

  const auto rows = ledger(db);
  // Stops here on a wrong count, since the loop uses the row index to read kToySet as well.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The toy versions are 1, 2 and 4, so this also shows that a gap in the numbering is accepted.
    EXPECT_EQ(rows[i].version, kToySet[i].version);
    EXPECT_EQ(rows[i].description, "toy migration");
    EXPECT_EQ(rows[i].success, 1);
    // The time taken differs from run to run, so only its sign can be checked; likewise
    // installed_on need only be filled.
    EXPECT_GE(rows[i].execution_time, 0);
    EXPECT_FALSE(rows[i].installed_on.empty());
    EXPECT_TRUE(std::ranges::equal(rows[i].checksum, kToySet[i].checksum));
  }
  // Script 2 puts this value into the table that script 1 creates. Reading 2 shows that the
  // scripts ran in order and that the second statement of a script is executed, not just the
  // first.
  EXPECT_EQ(count(db, "SELECT x FROM a"), 2);
  EXPECT_TRUE(has_table(db, "c"));
}

// The second call finds all three versions recorded with matching checksums, so it only compares.
TEST(MigratorTest, SecondRunAppliesNothingAndChangesNoLedgerRow) {
  TempDir dir;
  auto db = test_support::open_database(dir);
  ASSERT_TRUE(run(db, kToySet).has_value());
  const auto before = ledger(db);

  ASSERT_TRUE(run(db, kToySet).has_value());
  // The comparison includes installed_on and execution_time, so a row deleted and written anew
  // would normally show up as a difference.
  EXPECT_EQ(ledger(db), before);
  // One row means the INSERT of version 2 took effect once.
  EXPECT_EQ(count(db, "SELECT count(*) FROM a"), 1);
}

TEST(MigratorTest, RefusesAVersionTheSetLacksBeforeApplyingAnything) {
  TempDir dir;
  auto db = empty_ledger(dir);
  // The toy set has no version 7, so there is no checksum to compare this one with; the version
  // alone causes the refusal.
  record(db, 7, sha384("from a later program"));

  const auto result = run(db, kToySet);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "migration 7 was previously applied but is missing in the resolved migrations");
  // Version 1 is unrecorded and would be applied first. Its missing table shows that unknown
  // versions are looked for before any script runs, unlike checksums, which are compared as the
  // run reaches each version.
  EXPECT_FALSE(has_table(db, "a"));
}

// The run walks the set in order: version 1 is unrecorded and gets applied, version 2 is recorded
// with another checksum and ends the run, and version 4 is never reached.
TEST(MigratorTest, RefusesAChangedChecksumAfterApplyingTheUnrecordedOnesBeforeIt) {
  TempDir dir;
  auto db = empty_ledger(dir);
  record(db, 2, sha384("another script"));

  const auto result = run(db, kToySet);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "migration 2 was previously applied but has been modified");
  // Row 1 comes from this run and stays after the refusal; row 2 is the planted one.
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(has_table(db, "a"));
  EXPECT_FALSE(has_table(db, "c"));
}

TEST(MigratorTest, RefusesEveryRunWhileAMigrationIsHalfApplied) {
  TempDir dir;
  auto db = empty_ledger(dir);
  // The checksums are the right ones, so only the cleared success flag can cause the refusal. The
  // rows go in as 4, then 2, while the message names 2: the lowest half-applied version is
  // reported, not the first one inserted.
  record(db, 4, kToySet[2].checksum, /*success=*/false);
  record(db, 2, kToySet[1].checksum, /*success=*/false);

  // The second attempt shows that a refusal leaves the flag as it was, so the database stays
  // refused until someone removes the row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = run(db, kToySet);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "migration 2 is partially applied; fix and remove row from `schema_migrations` "
              "table");
  }
  // Version 1 is unrecorded, yet it was not applied: half-applied rows are looked for before any
  // script runs.
  EXPECT_FALSE(has_table(db, "a"));
}

TEST(MigratorTest, AppliesAMissingVersionAtItsPlaceAndOnlyComparesTheOthers) {
  TempDir dir;
  auto db = empty_ledger(dir);
  // Version 1 is about to be recorded without being run, so its table has to be made by hand;
  // script 2 inserts into it.
  db.exec("CREATE TABLE a (x INTEGER)");
  record(db, 1, kToySet[0].checksum);
  record(db, 4, kToySet[2].checksum);  // its table is missing: it must not run again

  ASSERT_TRUE(run(db, kToySet).has_value());
  // Version 2 is applied although the higher version 4 is already recorded: the runner decides
  // version by version and does not start from the highest one in the ledger.
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_TRUE(has_table(db, "b"));
  EXPECT_FALSE(has_table(db, "c"));
}

// The first two statements of script 2 succeed and the third fails, so the checks below depend on
// the transaction undoing work already done. Version 3 shows that nothing after a failure is
// tried.
TEST(MigratorTest, AFailingScriptLeavesNoTraceAndIsTriedAgainNextRun) {
  const std::vector<EmbeddedMigration> set = {
      toy(1, "CREATE TABLE a (x INTEGER);"),
      toy(2,
          "CREATE TABLE b (y INTEGER);\n"
          "INSERT INTO a (x) VALUES (1);\n"
          "INSERT INTO missing_table VALUES (1);\n"),
      toy(3, "CREATE TABLE c (z INTEGER);"),
  };
  TempDir dir;
  auto db = test_support::open_database(dir);

  // The second attempt expects the very same error. Had table b survived the first, the script
  // would stop at its CREATE TABLE; had a half-applied row for version 2 remained, the run would
  // be refused before reaching the script.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = run(db, set);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "while executing migration 2: no such table: missing_table");
    // Version 1 was committed in its own transaction, so it stays recorded and the second attempt
    // only compares it.
    EXPECT_EQ(versions(db), std::vector<std::int64_t>{1});
    EXPECT_FALSE(has_table(db, "b"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM a"), 0);
    EXPECT_FALSE(has_table(db, "c"));
  }
}

// Version 999 is not in the program's set, so the run is refused before any real script starts.
// The chain lists the outermost context first, then the runner's own error.
TEST(MigratorTest, MigrateAddsItsContextToTheRunnerError) {
  TempDir dir;
  auto db = empty_ledger(dir);
  record(db, 999, sha384("from a later program"));

  const auto result = migrate(db);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{
                "run migrations",
                "migration 999 was previously applied but is missing in the resolved migrations"}));
  // Only the planted row is left, so no migration of the program was recorded.
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations"), 1);
}

// The table has the ledger's name but only a version column, so the run gets past creating it and
// fails when a statement needs `success`. No migration is being applied at that point, hence a
// message without a version number.
TEST(MigratorTest, AnyOtherDatabaseFailureIsReportedAsSuch) {
  TempDir dir;
  auto db = test_support::open_database(dir);
  db.exec("CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY)");  // not the ledger

  const auto result = run(db, kToySet);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "while executing migrations: no such column: success");
}

}  // namespace migrator_test
}  // namespace
}  // namespace tessarin_data::db::migrator
