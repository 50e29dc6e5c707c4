// Presence at sign-in: 2,000 presence updates (1,000 contacts, two resources each) handed to the
// chat state actor until every one is stored, against one raw upsert transaction of the same
// rows with the same statement ("actor/raw_upsert"), and against the same rows upserted raw in a
// transaction each ("actor/raw_per_change"), all in the same iteration. Each round stores a status
// text of its own, so a round is done when all 2,000 rows carry it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "db/support.hpp"
#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace {

namespace db = tessarin_data::db;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_core::models::PresenceUpdate;

constexpr const char* kPresenceAccount = "bench@example.org";
constexpr int kPresenceContacts = 1000;
constexpr int kPresenceUpdates = 2 * kPresenceContacts;

// The chat state actor's own upsert, stepped raw.
constexpr const char* kRawUpsert =
    "INSERT INTO contact_presence (account, jid, resource, status, client_name,\n"
    "  caps_ver, priority, updated_at, idle_since, status_text)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(account, jid, resource) DO UPDATE SET\n"
    "  status = excluded.status, priority = excluded.priority,\n"
    "  updated_at = excluded.updated_at, idle_since = excluded.idle_since,\n"
    "  status_text = excluded.status_text,\n"
    "  client_name = COALESCE(excluded.client_name, contact_presence.client_name),\n"
    "  caps_ver = COALESCE(excluded.caps_ver, contact_presence.caps_ver)";

std::vector<PresenceUpdate> presence_round(const std::string& text) {
  std::vector<PresenceUpdate> updates;
  updates.reserve(kPresenceUpdates);
  for (int i = 0; i < kPresenceContacts; ++i) {
    for (const char* resource : {"phone", "desktop"}) {
      updates.push_back(PresenceUpdate{.jid = fmt::format("contact{}@example.org", i),
                                       .resource = resource,
                                       .status = "available",
                                       .priority = 1,
                                       .status_text = text});
    }
  }
  return updates;
}

int rows_with_text(const db::Pool& reader, const std::string& text) {
  return check(block(reader.run([&](SQLite::Database& conn) -> base::Result<int> {
    return db::sql::first(
               conn,
               "SELECT COUNT(*) FROM contact_presence WHERE account = ?1 AND status_text = ?2",
               [](SQLite::Statement& row) { return static_cast<int>(db::sql::integer(row, 0)); },
               std::string(kPresenceAccount), text)
        .value_or(0);
  })));
}

// Whether the round's last change is stored: the changes are stored in the order given, so the
// whole round is then (a primary-key lookup, so the polling barely loads the machine).
bool last_change_stored(const db::Pool& reader, const PresenceUpdate& last) {
  return check(block(reader.run([&](SQLite::Database& conn) -> base::Result<bool> {
    return db::sql::first(
               conn,
               "SELECT status_text FROM contact_presence\n"
               "WHERE account = ?1 AND jid = ?2 AND resource = ?3",
               [](SQLite::Statement& row) { return db::sql::text(row, 0); },
               std::string(kPresenceAccount), last.jid, last.resource) == last.status_text;
  })));
}

// The rows upserted raw on one connection: in one transaction, or each in its own (the store
// writes each change on its own, so that is the floor of the actor's path).
void raw_upsert_round(const db::Pool& pool, const std::vector<PresenceUpdate>& updates,
                      bool transaction_per_change) {
  check(block(pool.run([&](SQLite::Database& conn) -> base::Result<void> {
    sqlite3* handle = conn.getHandle();
    const auto run = [&](const char* sql) {
      if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(handle));
      }
    };
    run("BEGIN IMMEDIATE");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, kRawUpsert, -1, &stmt, nullptr);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& u : updates) {
      sqlite3_bind_text(stmt, 1, kPresenceAccount, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, u.jid.data(), static_cast<int>(u.jid.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, u.resource.data(), static_cast<int>(u.resource.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, u.status.data(), static_cast<int>(u.status.size()), SQLITE_STATIC);
      sqlite3_bind_null(stmt, 5);
      sqlite3_bind_null(stmt, 6);
      sqlite3_bind_int64(stmt, 7, u.priority);
      sqlite3_bind_int64(stmt, 8, now);
      sqlite3_bind_null(stmt, 9);
      sqlite3_bind_text(stmt, 10, u.status_text->data(), static_cast<int>(u.status_text->size()),
                        SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
      sqlite3_reset(stmt);
      if (transaction_per_change) {
        run("COMMIT");
        run("BEGIN IMMEDIATE");
      }
    }
    sqlite3_finalize(stmt);
    run("COMMIT");
    return base::ok();
  })));
}

void BM_PresenceUpdatesToStore(benchmark::State& state) {
  tessarin_bench::Scratch scratch;
  const db::Pool pool = check(block(db::open()));
  const db::Pool reader = check(block(db::open_read()));
  rt::Arbiter worker("presence-bench-worker");
  auto actor = std::make_unique<tessarin_app::chat::state::ChatStateActor>();
  actor->account = kPresenceAccount;
  auto chat_state = rt::start(worker.executor(), std::move(actor));

  PathTimes times;
  int round = 0;
  for (auto _ : state) {
    const std::string actor_text = fmt::format("actor round {}", round);
    const std::string raw_text = fmt::format("raw round {}", round);
    ++round;
    auto actor_updates = presence_round(actor_text);
    const PresenceUpdate last = actor_updates.back();
    const auto raw_updates = presence_round(raw_text);
    const auto raw_single_updates = presence_round(raw_text + " single");

    const auto actor_start = Clock::now();
    for (auto& update : actor_updates) {
      chat_state.do_send(tessarin_proto::events::EventReceived{tessarin_proto::events::share_event(
          tessarin_proto::events::PresenceUpdated{std::move(update)})});
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!last_change_stored(reader, last)) {
      if (Clock::now() > deadline) {
        state.SkipWithError("the actor did not store every change within 60 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    times.add("actor", actor_start);
    if (rows_with_text(reader, actor_text) != kPresenceUpdates) {
      state.SkipWithError("a change was not stored");
      return;
    }

    const auto raw_start = Clock::now();
    raw_upsert_round(pool, raw_updates, false);
    times.add("raw_upsert", raw_start);

    const auto single_start = Clock::now();
    raw_upsert_round(pool, raw_single_updates, true);
    times.add("raw_per_change", single_start);
  }
  times.report(state, {{"actor", "raw_upsert"}, {"actor", "raw_per_change"}});
}
BENCHMARK(BM_PresenceUpdatesToStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Apply(tessarin_bench::ranged);

}  // namespace
