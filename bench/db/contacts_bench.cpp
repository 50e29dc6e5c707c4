// The contact list on a real database file: 5,000 roster contacts, two stored presences each
// (one announcing a capability set with the attention feature for every third contact), every
// tenth contact classified as a service, and an avatar image of its own for each contact.
// load_contacts is timed against raw SQLite stepping the same statements on the same
// connection (the roster, the presences, the services, the attention join, and the avatar
// hashes and images in statements of at most 500 values) plus one stat of each cached file,
// in the same iteration (counters "<path>_us" and "store/raw"). The first call, which writes
// the 5,000 files, is made before timing. Run with --benchmark_repetitions=5 for ranges.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;

using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;

const std::string kAccount = "me@example.org";
// Must equal the number of rows the script generates (i from 0 to 4999), because the checks on the
// contact list and on the file count compare with it.
constexpr std::size_t kContacts = 5000;

// The later tables are derived from the roster's rowid, so the traits overlap in a fixed way:
// rowid 30 divides by 3 and by 10 and is both an attention contact and a service. The hash is the
// rowid as 40 hex digits, so 255 becomes 38 zeros and ff, and no two contacts share an image.
constexpr const char* kFill = R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO roster (account, jid, name, subscription, local_nick)
SELECT 'me@example.org', 'contact' || printf('%04d', i) || '@example.org', 'Contact ' || i,
       'both', CASE WHEN i % 5 = 0 THEN 'Nick ' || i ELSE '' END FROM n;
INSERT INTO contact_presence (account, jid, resource, status, client_name, priority, caps_ver,
                              status_text)
SELECT account, jid, 'phone', 'available', 'Phone client', 5,
       CASE WHEN rowid % 3 = 0 THEN 'ver-attention' ELSE 'ver-plain' END, 'On the move'
FROM roster;
INSERT INTO contact_presence (account, jid, resource, status, client_name, priority, caps_ver)
SELECT account, jid, 'desktop', 'away', 'Desktop client', 0, 'ver-plain' FROM roster;
INSERT INTO entity_caps (account, ver, feature) VALUES
  ('me@example.org', 'ver-attention', 'urn:xmpp:attention:0'),
  ('me@example.org', 'ver-attention', 'urn:xmpp:receipts'),
  ('me@example.org', 'ver-plain', 'urn:xmpp:receipts');
INSERT INTO entity_service (account, entity, is_service)
SELECT account, jid, rowid % 10 = 0 FROM roster;
INSERT INTO avatars (hash, mime, data)
SELECT printf('%040x', rowid), 'image/png', x'89504e470d0a1a0a' || randomblob(2000) FROM roster;
INSERT INTO entity_avatar (account, jid, hash)
SELECT account, jid, printf('%040x', rowid) FROM roster;
)";

struct Database : tessarin_bench::FilledDatabase {
  // The base class has filled the file before this body runs, so the first load already sees all
  // the rows.
  Database() : FilledDatabase(kFill) {
    // Writes the cache files once; the timed calls find them.
    auto first = check(block(db::roster::load_contacts(pool, kAccount)));
    // The size is compared first, so back() is not reached on an empty list. An avatar URL on the
    // last contact shows that the images were resolved up to the end of the list.
    if (first.size() != kContacts || first.back().avatar_url.empty()) {
      throw std::runtime_error("unexpected contact list");
    }
  }
};

Database& database() {
  static std::unique_ptr<Database> made = std::make_unique<Database>();
  return *made;
}

// One raw statement: prepared on first use, stepped with the account bound first and then the
// given texts, each row handed to `row`.
class RawStatement {
 public:
  // Declaring the copy constructor, even as deleted, removes the implicit default constructor, and
  // RawContacts needs one for its members.
  RawStatement() = default;
  // A copy would hold the same handle and finalise it a second time.
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  ~RawStatement() { finalize(); }

  // On the connection's thread, before the connection closes.
  void finalize() {
    sqlite3_finalize(statement_);
    // The null lets finalize run again without harm: contact_rounds calls it on the connection,
    // and the destructor later finds nothing left to release.
    statement_ = nullptr;
  }

  template <class Row>
  void run(sqlite3* db, const std::string& text, const std::vector<const std::string*>& values,
           bool bind_account, Row row) {
    // Prepares only when the text differs from the last one. With a limit of 500 values, the 5,000
    // contacts give ten hash statements of 499 names and one of 10, so that statement is compiled
    // again for the short slice and once more when the next round starts. The images fit in ten
    // full slices and keep theirs.
    if (!statement_ || text != text_) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      text_ = text;
      if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
    }
    // SQLite numbers parameters from 1. With the account bound it takes 1 and the values start at
    // 2; without it the values start at 1.
    int index = 0;
    if (bind_account) sqlite3_bind_text(statement_, ++index, kAccount.c_str(), -1, SQLITE_STATIC);
    for (const std::string* value : values) {
      // SQLite keeps the pointers without copying, so the strings behind values must not move or
      // change until the stepping below is done.
      sqlite3_bind_text(statement_, ++index, value->c_str(), -1, SQLITE_STATIC);
    }
    while (sqlite3_step(statement_) == SQLITE_ROW) row(statement_);
    sqlite3_reset(statement_);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  std::string text_;
};

std::string column_text(sqlite3_stmt* row, int column) {
  // The text must be fetched before its size, since fetching may convert the value and the size
  // then refers to the converted text. SQL NULL comes back as a null pointer and is turned into an
  // empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text ? std::string(text, sqlite3_column_bytes(row, column)) : std::string();
}

// The statements of load_contacts stepped through SQLite, and one stat per avatar file.
struct RawContacts {
  // One object for each query, so that a text which stays the same is compiled once and reused
  // over the rounds.
  RawStatement roster, presence, services, attention, hashes, images;

  std::size_t run(sqlite3* db, const std::string& original_dir) {
    std::vector<std::string> jids;
    roster.run(db,
               "SELECT r.jid, COALESCE(" + std::string(db::roster::kDisplayNameSql) +
                   ", '') AS display_name, r.local_nick\nFROM roster r WHERE r.account = ?1"
                   " ORDER BY r.jid",
               {}, true, [&](sqlite3_stmt* row) {
                 // The names are collected here because the avatar lookup further down needs them;
                 // the roster therefore has to be read first.
                 jids.push_back(column_text(row, 0));
                 benchmark::DoNotOptimize(column_text(row, 1));
               });
    // Adds up text lengths only to give the column reads a result that the optimiser cannot drop.
    std::size_t seen = 0;
    presence.run(db,
                 "SELECT jid, resource, status, client_name, priority, updated_at, idle_since,"
                 " status_text FROM contact_presence WHERE account = ?1 ORDER BY resource",
                 {}, true, [&](sqlite3_stmt* row) { seen += column_text(row, 0).size(); });
    services.run(db, "SELECT entity FROM entity_service WHERE account = ?1 AND is_service = 1", {},
                 true, [&](sqlite3_stmt* row) { seen += column_text(row, 0).size(); });
    attention.run(db,
                  "SELECT DISTINCT cp.jid FROM contact_presence cp"
                  " JOIN entity_caps ec ON ec.account = cp.account AND ec.ver = cp.caps_ver"
                  " WHERE cp.account = ?1 AND ec.feature = 'urn:xmpp:attention:0'",
                  {}, true, [&](sqlite3_stmt* row) { seen += column_text(row, 0).size(); });
    std::vector<std::string> found;
    // The account takes up one of the allowed values, so a slice holds one name fewer than the
    // limit. The step and the upper bound must use the same figure, or names would be skipped or
    // read twice.
    for (std::size_t start = 0; start < jids.size(); start += db::sql::kMaxBulkValues - 1) {
      std::vector<const std::string*> slice;
      for (std::size_t i = start; i < std::min(jids.size(), start + db::sql::kMaxBulkValues - 1);
           ++i) {
        slice.push_back(&jids[i]);
      }
      hashes.run(db,
                 "SELECT jid, hash FROM entity_avatar WHERE account = ? AND jid IN (" +
                     db::sql::placeholders(slice.size()) + ")",
                 slice, true, [&](sqlite3_stmt* row) { found.push_back(column_text(row, 1)); });
    }
    std::size_t files = 0;
    for (std::size_t start = 0; start < found.size(); start += db::sql::kMaxBulkValues) {
      // These pointers go into found, which is complete by now; taken while the loop above was
      // still adding to it, they could dangle when the vector grew.
      std::vector<const std::string*> slice;
      for (std::size_t i = start; i < std::min(found.size(), start + db::sql::kMaxBulkValues);
           ++i) {
        slice.push_back(&found[i]);
      }
      images.run(db,
                 "SELECT hash, mime, data FROM avatars WHERE hash IN (" +
                     db::sql::placeholders(slice.size()) + ")",
                 slice, false, [&](sqlite3_stmt* row) {
                   // Asking for the blob makes SQLite read the image bytes, which a row that is
                   // merely stepped over might leave on disk.
                   benchmark::DoNotOptimize(sqlite3_column_blob(row, 2));
                   // The cached file is named after the image's hash, and the script stores only
                   // image/png, so one extension fits all rows.
                   const std::string path = original_dir + "/" + column_text(row, 0) + ".png";
                   struct stat info {};
                   files += ::stat(path.c_str(), &info) == 0;
                 });
    }
    benchmark::DoNotOptimize(seen);
    return files;
  }
};

rt::Task<void> contact_rounds(benchmark::State& state, Database& data) {
  PathTimes times;
  RawContacts raw;
  // Worked out once, before the rounds, so that building the path is not part of the raw time.
  const std::string original_dir = (db::avatar::avatar_cache_dir(kAccount) / "original").string();
  std::size_t listed = 0;
  std::size_t stated = 0;
  const auto store_round = [&]() -> rt::Task<void> {
    const auto start = Clock::now();
    auto load = db::roster::load_contacts(data.pool, kAccount);
    auto contacts = check(co_await std::move(load));
    state.SetIterationTime(times.add("store", start));
    listed = contacts.size();
  };
  const auto raw_round = [&]() -> rt::Task<void> {
    // The clock starts before the pool is asked, so the hand-off to the connection counts for the
    // raw path as it does for load_contacts. The first round also includes preparing the
    // statements.
    const auto start = Clock::now();
    auto stepped = co_await data.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      stated = raw.run(conn.getHandle(), original_dir);
      return base::ok();
    });
    times.add("raw", start);
    check(std::move(stepped));
  };
  auto rounds = tessarin_bench::take_turns(state, store_round, raw_round);
  co_await std::move(rounds);
  auto finalised = co_await data.pool.run([&](SQLite::Database&) -> base::Result<void> {
    // The statements are released through the pool while the connection is still open. A statement
    // added to RawContacts has to be listed here as well.
    for (RawStatement* statement :
         {&raw.roster, &raw.presence, &raw.services, &raw.attention, &raw.hashes, &raw.images}) {
      statement->finalize();
    }
    return base::ok();
  });
  check(std::move(finalised));
  // Both counts come from the last round of each path: every contact must be listed, and every
  // image must have its file in the cache.
  if (listed != kContacts || stated != kContacts) throw std::runtime_error("unexpected counts");
  times.report(state, {{"store", "raw"}});
}

void BM_LoadContacts(benchmark::State& state) {
  block(contact_rounds(state, database()));
}
BENCHMARK(BM_LoadContacts)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
