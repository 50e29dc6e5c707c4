// A big room's mention candidates (past the session check) and occupant list: 1,000 present
// occupants (500 with a real JID that the roster names) and 50 recently absent, each with an
// avatar whose cache file and centred copy exist (a list shown before). Each query is timed against
// the same statements stepped on one raw connection plus one stat per avatar file, in the same
// iteration (counters "<path>_us", "mentions/mentions_raw" and "occupants/occupants_raw").
// Run with --benchmark_repetitions=5 for ranges (the "min" and "max" rows).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/support.hpp"
#include "tessarin_app/commands/room_helpers.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/db/sql.hpp"

namespace {

namespace db = tessarin_data::db;
namespace helpers = tessarin_app::commands::helpers;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;
using tessarin_bench::Scratch;
using tessarin_core::models::ChatId;

// Times two room queries against hand-stepped SQL that reads the same tables. The first benchmark
// to run builds the shared Room, which fills a database, loads the occupant list once so that the
// avatar files exist, and copies them to the centred directory; later runs reuse it. Each
// benchmark hands rounds a query coroutine and a raw function, and rounds alternates them and
// records both times. The entry and file counts are checked along the way, so a path that finds
// too little stops the run instead of looking fast.
const std::string kBenchAccount = "me@example.org";
const std::string kBenchRoom = "lounge@conference.example.org";
// fill_sql spells these sizes out as literals (999, 1049, 1000), so a change here has to be made
// there too, or the count checks throw.
constexpr std::size_t kPresent = 1000;
constexpr std::size_t kAbsent = 50;

// Occupant i is "occupant<i>"; the first 500 are "person<i>@example.org", named in the roster;
// absent ones are "gone<i>", seen an hour ago.
std::string fill_sql(std::int64_t now) {
  // One index ties the tables together: i = 1003 is the identity id1003 with nick gone03, and its
  // avatar hash is 3eb padded with zeros to 40 digits. Each recursive query stops at its last
  // index, so "i < 1049" yields 1,050 rows. Every hash is distinct, which gives one image file per
  // occupant. An image is the 8-byte PNG signature and 1,016 random bytes, 1,024 in all.
  return R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO muc_occupants (account, room_jid, nick, affiliation, role, real_jid)
SELECT 'me@example.org', 'lounge@conference.example.org', printf('occupant%04d', i),
       CASE WHEN i % 10 = 0 THEN 'member' ELSE 'none' END,
       CASE WHEN i % 50 = 0 THEN 'moderator' ELSE 'participant' END,
       CASE WHEN i < 500 THEN printf('person%d@example.org/phone', i) END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO roster (account, jid, name, subscription)
SELECT 'me@example.org', printf('person%d@example.org', i), printf('Person %d', i), 'both' FROM n;
INSERT INTO chats (account, id, is_group, room_nick)
VALUES ('me@example.org', 'lounge@conference.example.org', 1, 'occupant0001');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1049)
INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json, first_seen_at,
                                      last_seen_at, real_jid)
SELECT 'me@example.org', 'lounge@conference.example.org', printf('id%04d', i),
       CASE WHEN i < 1000 THEN printf('["occupant%04d"]', i) ELSE printf('["gone%02d"]', i - 1000)
       END, )" +
         std::to_string(now - 3600) + ", " + std::to_string(now - 3600) + R"(,
       CASE WHEN i < 500 THEN printf('person%d@example.org', i) END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1049)
INSERT INTO avatars (hash, mime, data)
SELECT printf('%040x', i), 'image/png', x'89504E470D0A1A0A' || randomblob(1016) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1049)
INSERT INTO entity_avatar (account, jid, hash)
SELECT 'me@example.org', 'lounge@conference.example.org/' ||
       CASE WHEN i < 1000 THEN printf('occupant%04d', i) ELSE printf('gone%02d', i - 1000) END,
       printf('%040x', i) FROM n;
)";
}

// The data both benchmarks read. Building it also creates the files that raw_avatars looks for.
struct Room {
  // Declared before the pool because members are initialised in order: the scratch directories
  // must be in place when db::open runs, and they are destroyed only after the pool.
  Scratch scratch;
  db::Pool pool = check(block(db::open()));
  ChatId chat = ChatId::from_str(kBenchRoom).value();

  Room() {
    const std::string fill = fill_sql(tessarin_core::time::now_unix());
    check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      conn.exec(fill);
      // Moves the filled pages from the write-ahead log into the database file and empties the
      // log, so the timed reads do not have to go through it. ANALYZE then gives the query planner
      // statistics on the filled tables.
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      conn.exec("ANALYZE");
      return base::ok();
    })));
    // The avatar files of a list shown before, and their centred copies.
    const auto shown = block(helpers::load_room_occupants(kBenchAccount, chat));
    // The load above has to return all 1,050 occupants with avatars, since its image files are
    // what the loop below copies and what the raw path counts.
    if (shown.occupants.size() != kPresent + kAbsent || shown.occupants.back().avatar.empty()) {
      throw std::runtime_error("unexpected occupant list");
    }
    const auto directory = db::avatar::avatar_cache_dir(kBenchAccount);
    std::filesystem::create_directories(directory / "centered-v1");
    for (const auto& entry : std::filesystem::directory_iterator(directory / "original")) {
      // The copy keeps the hash as its stem and always ends in .png. The bytes are copied
      // unchanged, so "centered-v1" holds files of the right name, not newly centred images.
      std::filesystem::path copy = directory / "centered-v1" / entry.path().filename();
      copy.replace_extension("png");
      std::filesystem::copy_file(entry.path(), copy,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
};

// Built on the first call, outside any timed round. If the constructor throws, the static stays
// unset and the next call tries again.
Room& room() {
  static std::unique_ptr<Room> made = std::make_unique<Room>();
  return *made;
}

// A statement stepped to its end with the texts bound in order; gives the rows' first columns.
std::vector<std::string> step(sqlite3* conn, const std::string& sql,
                              const std::vector<std::string>& texts,
                              std::optional<std::int64_t> number = std::nullopt) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(conn));
  }
  // SQLite numbers parameters from 1, hence the increment before each use. SQLITE_STATIC means the
  // text is not copied, so the caller's strings must stay alive until the statement is finalized;
  // they do, as step finishes before it returns.
  int index = 0;
  for (const auto& text : texts) {
    sqlite3_bind_text(stmt, ++index, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  // The number takes the place after the last text: with two texts it becomes ?3, as the query in
  // raw_absent expects.
  if (number) sqlite3_bind_int64(stmt, ++index, *number);
  std::vector<std::string> first;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // A NULL first column becomes an empty string, so the result keeps one entry per row.
    first.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    // The other columns are fetched and dropped, so that the raw time includes reading them.
    for (int c = 1; c < sqlite3_column_count(stmt); ++c) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
    }
  }
  sqlite3_finalize(stmt);
  return first;
}

// The avatar lookup's two statements in chunks, and one stat per image file.
std::size_t raw_avatars(sqlite3* conn, const std::vector<std::string>& nicks) {
  std::vector<std::string> jids;
  // The same "room/nick" form under which fill_sql stores the occupants' avatars.
  for (const auto& nick : nicks) jids.push_back(kBenchRoom + "/" + nick);
  std::vector<std::string> hashes;
  // One value less than the limit per chunk, because the account takes a parameter too. If the
  // limit were 500, the 1,050 addresses would go in chunks of 499, 499 and 52.
  for (std::size_t at = 0; at < jids.size(); at += db::sql::kMaxBulkValues - 1) {
    const std::size_t count = std::min(db::sql::kMaxBulkValues - 1, jids.size() - at);
    std::vector<std::string> bound{kBenchAccount};
    bound.insert(bound.end(), jids.begin() + static_cast<std::ptrdiff_t>(at),
                 jids.begin() + static_cast<std::ptrdiff_t>(at + count));
    const auto found = step(conn,
                            "SELECT hash, jid FROM entity_avatar WHERE account = ? AND jid IN (" +
                                db::sql::placeholders(count) + ")",
                            bound);
    hashes.insert(hashes.end(), found.begin(), found.end());
  }
  const std::string original = (db::avatar::avatar_cache_dir(kBenchAccount) / "original").string();
  std::size_t files = 0;
  // Only hashes are bound here, so a chunk may use the whole limit.
  for (std::size_t at = 0; at < hashes.size(); at += db::sql::kMaxBulkValues) {
    const std::size_t count = std::min(db::sql::kMaxBulkValues, hashes.size() - at);
    const std::vector<std::string> slice(hashes.begin() + static_cast<std::ptrdiff_t>(at),
                                         hashes.begin() + static_cast<std::ptrdiff_t>(at + count));
    for (const auto& hash : step(conn,
                                 "SELECT hash, mime, data FROM avatars WHERE hash IN (" +
                                     db::sql::placeholders(count) + ")",
                                 slice)) {
      struct stat info {};
      // stat gives 0 for a file that exists, so the comparison adds 1 for each image found and 0
      // for a missing one.
      files += ::stat((original + "/" + hash + ".png").c_str(), &info) == 0;
    }
  }
  return files;
}

// The nick has to stay the first column, as step returns only that one and the callers use it to
// build avatar addresses.
std::vector<std::string> raw_present(sqlite3* conn) {
  return step(conn,
              "SELECT nick, affiliation, role, real_jid FROM muc_occupants\n"
              "WHERE account = ?1 AND room_jid = ?2\n"
              "ORDER BY nick",
              {kBenchAccount, kBenchRoom});
}

// The recently seen nicks that are not present, from the identities' JSON lists of one nick.
std::vector<std::string> raw_absent(sqlite3* conn, const std::vector<std::string>& present) {
  const std::set<std::string> here(present.begin(), present.end());
  std::vector<std::string> absent;
  // The cutoff is 30 days, 2,592,000 seconds. All 1,050 identities were seen an hour before the
  // fill and pass it, so it is the check against the present nicks that leaves the 50 absent ones.
  for (const auto& nicks :
       step(conn,
            "SELECT nicks_json, occupant_id, real_jid FROM muc_occupant_identifiers\n"
            "WHERE account = ?1 AND room_jid = ?2 AND last_seen_at >= ?3\n"
            "ORDER BY last_seen_at DESC",
            {kBenchAccount, kBenchRoom}, tessarin_core::time::now_unix() - 30 * 86400)) {
    // Cuts the leading [" and the trailing "] off: ["gone07"] has 10 characters, and 6 of them
    // from position 2 give gone07. This holds only for a list of one nick without escapes, as
    // fill_sql writes them.
    std::string nick = nicks.substr(2, nicks.size() - 4);
    if (!here.contains(nick)) absent.push_back(std::move(nick));
  }
  return absent;
}

// The mention candidates' statements: occupants, own nick, roster names, room features, recent
// identities and the avatars of present and absent occupants.
std::size_t raw_mentions(sqlite3* conn) {
  auto nicks = raw_present(conn);
  // The rows of this statement and the next two are discarded; they are stepped only for their
  // cost.
  step(conn, "SELECT room_nick FROM chats WHERE account = ?1 AND id = ?2 AND is_group = 1 LIMIT 1",
       {kBenchAccount, kBenchRoom});
  step(conn, "SELECT jid, local_nick, name, remote_nick FROM roster WHERE account = ?1",
       {kBenchAccount});
  step(conn, "SELECT features_json FROM disco_cache WHERE entity = ?1 AND node = ?2",
       {kBenchRoom, ""});
  // Present and absent nicks are joined before the lookup, so the avatars are fetched in shared
  // chunks and the count returned covers both groups.
  const auto absent = raw_absent(conn, nicks);
  nicks.insert(nicks.end(), absent.begin(), absent.end());
  return raw_avatars(conn, nicks);
}

// The occupant list's statements: occupants, recent identities, avatars, identities.
std::size_t raw_occupants(sqlite3* conn) {
  auto nicks = raw_present(conn);
  const auto absent = raw_absent(conn, nicks);
  nicks.insert(nicks.end(), absent.begin(), absent.end());
  const std::size_t files = raw_avatars(conn, nicks);
  // Reads the identities a second time, now without the time limit and in another order. Its rows
  // are not used, and the file count was already taken above.
  step(conn,
       "SELECT room_jid, occupant_id, nicks_json, real_jid FROM muc_occupant_identifiers\n"
       "WHERE account = ?1 AND room_jid = ?2\n"
       "ORDER BY occupant_id",
       {kBenchAccount, kBenchRoom});
  return files;
}

// Runs one benchmark to its end. The two lambdas refer to locals of this coroutine, so it must not
// finish before the turns do; the co_await on take_turns sees to that.
template <class Query, class Raw>
rt::Task<void> rounds(benchmark::State& state, Room& data, const std::string& name, Query query,
                      Raw raw) {
  PathTimes times;
  std::size_t files = 0;
  const auto store_round = [&]() -> rt::Task<void> {
    const auto start = Clock::now();
    auto asking = query(data);
    const std::size_t listed = co_await std::move(asking);
    // Only the store's round sets the iteration time; the raw round appears in the counters alone.
    state.SetIterationTime(times.add(name, start));
    // A lower bound, since a query may list more than the occupants themselves.
    if (listed < kPresent + kAbsent) throw std::runtime_error("missing entries");
  };
  const auto raw_round = [&]() -> rt::Task<void> {
    const auto start = Clock::now();
    auto stepped = co_await data.pool.run([&](SQLite::Database& conn) -> base::Result<void> {
      // Each raw round overwrites the count, so the check after the turns sees the last one. It
      // would also throw if no raw round had run, as files starts at 0.
      files = raw(conn.getHandle());
      return base::ok();
    });
    check(std::move(stepped));
    times.add(name + "_raw", start);
  };
  auto turns = tessarin_bench::take_turns(state, store_round, raw_round);
  co_await std::move(turns);
  if (files != kPresent + kAbsent) throw std::runtime_error("unexpected file count");
  times.report(state, {{name, name + "_raw"}});
}

rt::Task<std::size_t> mention_count(Room& data) {
  auto building = helpers::group_mention_candidates_payload(kBenchAccount, data.chat, std::nullopt);
  const auto payload = co_await std::move(building);
  co_return payload.candidates.size();
}

rt::Task<std::size_t> occupant_count(Room& data) {
  auto loading = helpers::load_room_occupants(kBenchAccount, data.chat);
  const auto occupants = co_await std::move(loading);
  co_return occupants.occupants.size();
}

// The room is fetched before rounds starts, so building it is not part of any measured time.
void BM_MentionCandidates(benchmark::State& state) {
  Room& data = room();
  block(rounds(state, data, "mentions", mention_count, raw_mentions));
}
// UseManualTime makes the library take the times that rounds sets, instead of the whole iteration
// with its raw round.
BENCHMARK(BM_MentionCandidates)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RoomOccupants(benchmark::State& state) {
  Room& data = room();
  block(rounds(state, data, "occupants", occupant_count, raw_occupants));
}
BENCHMARK(BM_RoomOccupants)->Apply(ranged)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
