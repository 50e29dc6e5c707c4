// The engine's operations against the limit of the same work on one raw connection: the bulk
// reads of the account's rows into the in-memory store, the library calls on a fresh context,
// and the upserts of what changed, without the store lock, the pool's hand-offs and the
// blocking worker. Counters "<path>_us" and "<path>/<limit>" (the goal is at most 2).

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bundle_support.hpp"
#include "support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/connection.hpp"

namespace {

using namespace tessarin_crypto::omemo;
using session::Bytes;
using session::SignalProtocol;
using tessarin_bench::bench_bundle;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::ranged;
using tessarin_bench::Scratch;
using tessarin_crypto::secret::SecretBytes;

const std::string kMe = "me@example.org";
const std::string kPeer = "peer@example.org";
constexpr int kSessions = 1000;
constexpr int kTargets = 10;

std::string ns() {
  return std::string(device::kLegacyNs);
}

// Me with 100 prekeys and 1,000 sessions; a peer account whose plain messages I can read.
struct World {
  // Members are built in declaration order and destroyed in reverse, so scratch is there before
  // the pool opens its file and outlives both pool and raw.
  Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open_uncached()));
  // Both stores share one pool and one database file; only the account name keeps their rows
  // apart, as the namespace is the same.
  store::SignalStore me{pool, kMe, ns()};
  store::SignalStore peer{pool, kPeer, ns()};
  std::uint32_t me_device = 0;
  std::uint32_t peer_device = 0;
  std::vector<session::EncryptTarget> targets;
  // Empty until the constructor's last step, because the path of the file is worked out there and
  // the connection must see a database that the pool has already opened.
  std::optional<SQLite::Database> raw;

  World() {
    auto protocol = check(SignalProtocol::create());
    auto mine = check(protocol.generate_identity(false, 100));
    me_device = mine.device_id;
    check(block(session::persist_generated_identity(me, mine)));
    // The sessions are built in this in-memory store and written by one flush after the loop,
    // which spares the set-up a store round trip for each of the 1,000 contacts.
    auto sync = check(block(SignalProtocol::load_sync_store(me)));
    for (int i = 1; i <= kSessions; ++i) {
      auto remote = check(protocol.generate_identity(false, 1));
      std::string contact = "c";
      contact += std::to_string(i);
      contact += "@x";
      check(protocol.build_session_inner(false, sync, contact, bench_bundle(remote, 0)));
      // The first ten contacts, c1@x to c10@x, become the batch's targets; the other 990 sessions
      // are there only to give the loads their size.
      if (static_cast<int>(targets.size()) < kTargets)
        targets.push_back({contact, remote.device_id});
    }
    check(block(session::flush_sync_store(me, sync)));
    // The peer starts a session with me and I answer, so its later messages are plain ones.
    auto theirs = check(protocol.generate_identity(false, 1));
    peer_device = theirs.device_id;
    check(block(session::persist_generated_identity(peer, theirs)));
    check(block(SignalProtocol::build_session(peer, false, kMe, bench_bundle(mine, 5))));
    auto first = check(block(SignalProtocol::encrypt(peer, kMe, me_device, Bytes(32, 1), false)));
    read_as_me(first);
    auto answer =
        check(block(SignalProtocol::encrypt(me, kPeer, peer_device, Bytes(32, 2), false)));
    std::move_only_function<base::Result<int>(const SecretBytes&)> step =
        [](const SecretBytes&) -> base::Result<int> { return 0; };
    // The peer has to read my answer too. Until a Signal session has seen a reply, its sender
    // keeps sending prekey messages, and BM_DecryptWith would then time session set-up instead of
    // a plain decrypt.
    auto read = block(SignalProtocol::decrypt_with<int>(peer, false, kMe, me_device, answer.message,
                                                        answer.prekey, std::move(step)));
    if (!read) throw std::runtime_error(read.error().to_string());
    auto path = tessarin_data::db::connection::database_path(tessarin_core::paths::data_dir());
    // Configured as the pool's connections are (journal, synchronous, busy time-out).
    raw.emplace(check(
        tessarin_data::db::connection::open(path, tessarin_data::db::connection::Role::Write)));
  }
  // The raw connection closes first, then the pool, both while scratch still exists, since members
  // are destroyed only after this body has run.
  ~World() {
    raw.reset();
    block(pool.close());
  }

  void read_as_me(const session::EncryptedKeyMessage& m) {
    std::move_only_function<base::Result<int>(const SecretBytes&)> step =
        [](const SecretBytes&) -> base::Result<int> { return 0; };
    auto read = block(SignalProtocol::decrypt_with<int>(me, false, kPeer, peer_device, m.message,
                                                        m.prekey, std::move(step)));
    if (!read) throw std::runtime_error(read.error().to_string());
  }

  // Each call moves the peer's stored session one message on, so two calls give two different
  // messages, and they come in sending order.
  session::EncryptedKeyMessage from_peer() {
    return check(block(SignalProtocol::encrypt(peer, kMe, me_device, Bytes(32, 3), false)));
  }

  // The limit: the same rows read on the raw connection.
  store_glue::SyncSignalStore raw_load() {
    store_glue::SyncSignalStore sync;
    SQLite::Statement own(
        *raw,
        "SELECT device_id, identity_key_pair FROM omemo_own WHERE account = ? AND namespace = ?");
    own.bind(1, kMe);
    own.bind(2, ns());
    // Without a row for the account, the registration id and the identity keys keep their default
    // values and the other tables are still read.
    if (own.executeStep()) {
      sync.registration_id = static_cast<std::uint32_t>(own.getColumn(0).getInt64());
      auto protocol = check(SignalProtocol::create());
      // The blob pointer belongs to the statement's current row, so the split must be done before
      // the statement is stepped again or destroyed. The table holds the pair as one value, while
      // the in-memory store wants the two halves apart.
      auto split = check(protocol.split_identity_key_pair(
          {static_cast<const std::uint8_t*>(own.getColumn(1).getBlob()),
           static_cast<std::size_t>(own.getColumn(1).getBytes())}));
      sync.identity_public = std::move(split.first);
      sync.identity_private = std::move(split.second);
    }
    // Runs one query and hands each row to put while the row is current. The SQL must take exactly
    // the account and the namespace, in that order, as its two parameters.
    auto each = [&](const char* sql, auto put) {
      SQLite::Statement q(*raw, sql);
      q.bind(1, kMe);
      q.bind(2, ns());
      while (q.executeStep()) put(q);
    };
    auto secret = [](SQLite::Statement& q, int column) {
      return SecretBytes(static_cast<const std::uint8_t*>(q.getColumn(column).getBlob()),
                         static_cast<std::size_t>(q.getColumn(column).getBytes()));
    };
    each("SELECT prekey_id, record FROM omemo_prekeys WHERE account = ? AND namespace = ?",
         [&](SQLite::Statement& q) { sync.pre_keys[q.getColumn(0).getInt64()] = secret(q, 1); });
    each(
        "SELECT signed_prekey_id, record FROM omemo_signed_prekeys WHERE account = ? AND namespace "
        "= ?",
        [&](SQLite::Statement& q) {
          sync.signed_pre_keys[q.getColumn(0).getInt64()] = secret(q, 1);
        });
    each(
        "SELECT contact_jid, device_id, record FROM omemo_sessions WHERE account = ? AND namespace "
        "= ?",
        [&](SQLite::Statement& q) {
          // The key is the pair of contact and device. The library calls look sessions up by it,
          // and raw_upsert takes it apart again into the contact_jid and device_id columns.
          sync.sessions[{q.getColumn(0).getString(),
                         static_cast<std::uint32_t>(q.getColumn(1).getInt64())}] = secret(q, 2);
        });
    each(
        "SELECT contact_jid, device_id, identity_key FROM omemo_identities WHERE account = ? AND "
        "namespace = ?",
        [&](SQLite::Statement& q) {
          const auto* data = static_cast<const std::uint8_t*>(q.getColumn(2).getBlob());
          sync.identities[{q.getColumn(0).getString(),
                           static_cast<std::uint32_t>(q.getColumn(1).getInt64())}] =
              Bytes(data, data + q.getColumn(2).getBytes());
        });
    return sync;
  }

  // The limit's write: the changed sessions upserted in one transaction.
  void raw_upsert(const store_glue::SyncSignalStore& sync) {
    // IMMEDIATE takes the write lock here, so any wait for another writer comes before the first
    // upsert and not in the middle of the transaction.
    SQLite::Transaction tx(*raw, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement up(
        *raw,
        "INSERT INTO omemo_sessions (account, namespace, contact_jid, device_id, record) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(account, namespace, contact_jid, device_id) "
        "DO UPDATE SET record = excluded.record");
    // A key may be listed more than once when its session changed repeatedly. The map holds only
    // the final record, so one write is enough: the list a, b, a gives two upserts.
    std::set<store_glue::DeviceKey> done;
    for (const auto& key : sync.changed_sessions) {
      if (!done.insert(key).second) continue;
      // A changed key without a session makes at() throw; the transaction is then rolled back by
      // its destructor and none of the upserts stay.
      const auto& record = sync.sessions.at(key);
      up.bind(1, kMe);
      up.bind(2, ns());
      up.bind(3, key.first);
      up.bind(4, static_cast<std::int64_t>(key.second));
      // SQLite only keeps the pointer, so the record must stay in place until the statement has
      // run; it does, because sync is const here and outlives the loop.
      up.bindNoCopy(5, record.data(), static_cast<int>(record.size()));
      up.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset. The old
      // bindings survive a reset, but all five are set again for the next key.
      up.reset();
    }
    tx.commit();
  }
};

World& world() {
  // Built on the first call and shared by both benchmarks, so the costly set-up runs once and
  // sessions advanced by one benchmark are the starting state of the next.
  static World w;
  return w;
}

void BM_EncryptBatch10(benchmark::State& state) {
  World& w = world();
  PathTimes times;
  const Bytes material(32, 9);
  for (auto _ : state) {
    auto start = Clock::now();
    auto results = check(block(SignalProtocol::encrypt_batch(w.me, w.targets, material, false)));
    double seconds = times.add("encrypt_batch", start);
    benchmark::DoNotOptimize(results);

    start = Clock::now();
    auto sync = w.raw_load();
    auto protocol = check(SignalProtocol::create());
    // One load and one upsert serve all ten targets, because encrypt_inner works on the in-memory
    // store alone.
    for (const auto& [contact, device] : w.targets) {
      benchmark::DoNotOptimize(protocol.encrypt_inner(false, sync, contact, device, material));
    }
    // Writing back is part of the limit's work and also keeps the state right: the next engine
    // call loads the sessions as this pass left them and does not start from an older ratchet
    // state.
    w.raw_upsert(sync);
    seconds += times.add("raw", start);
    // The iteration time is the sum of both paths, so the benchmark's own time column shows
    // neither alone; the comparison is in the counters that report adds.
    state.SetIterationTime(seconds);
  }
  times.report(state, {{"encrypt_batch", "raw"}});
}

void BM_DecryptWith(benchmark::State& state) {
  World& w = world();
  PathTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    // Each path needs a message of its own, since a Signal message key is used up by the first
    // decrypt. The engine reads the earlier message and stores the session, then the raw path
    // loads that session and reads the later one.
    auto ours = w.from_peer();
    auto theirs = w.from_peer();
    state.ResumeTiming();
    auto start = Clock::now();
    std::move_only_function<base::Result<int>(const SecretBytes&)> step =
        [](const SecretBytes&) -> base::Result<int> { return 0; };
    auto read = block(SignalProtocol::decrypt_with<int>(
        w.me, false, kPeer, w.peer_device, ours.message, ours.prekey, std::move(step)));
    double seconds = times.add("decrypt_with", start);
    if (!read) throw std::runtime_error(read.error().to_string());

    start = Clock::now();
    auto sync = w.raw_load();
    auto protocol = check(SignalProtocol::create());
    auto key =
        protocol.decrypt_inner(false, sync, kPeer, w.peer_device, theirs.message, theirs.prekey);
    if (!key) throw std::runtime_error(key.error().to_string());
    // Without this write, the session in the file would not know that the second message was read,
    // and the next iteration would start from a state one message behind the peer.
    w.raw_upsert(sync);
    seconds += times.add("raw", start);
    state.SetIterationTime(seconds);
  }
  times.report(state, {{"decrypt_with", "raw"}});
}

}  // namespace

// With manual time the library counts only what SetIterationTime is given, so each pass through
// the loop has to call it once.
BENCHMARK(BM_EncryptBatch10)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(ranged);
BENCHMARK(BM_DecryptWith)->UseManualTime()->Unit(benchmark::kMillisecond)->Apply(ranged);
