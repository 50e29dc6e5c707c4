// OmemoManager::decrypt of a legacy message, plain and key exchange, on a real database file
// that also holds 10 or 2,000 unrelated sessions (every engine run loads the account's whole
// store), against the limit of libomemo-c's session decryption alone on a store already in
// memory plus raw OpenSSL opening the same payload. Counters "<path>_us" and
// "decrypt/limit".

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <map>
#include <memory>

#include "bundle_support.hpp"
#include "support.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"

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

const std::string kMe = "me@example.org";
const std::string kPeer = "peer@example.org";

// Every store here, mine and the peers', is opened with this namespace, which matches the false
// passed as the omemo2 flag throughout.
std::string legacy_ns() {
  return std::string(device::kLegacyNs);
}

// Key transports and heartbeats leave nowhere.
class DroppingTransport : public manager::OmemoTransport {
 public:
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(std::optional<std::string>, xmpp::Element,
                                                          manager::IqKind) override {
    co_return base::fail("no network in the benchmark");
  }
  // Reports success although nothing is sent, so a caller awaiting it sees no error; an iq, which
  // would need an answer, fails instead.
  rt::Task<base::Result<void>> subscribe(std::string, std::string) override {
    co_return base::ok();
  }
  rt::Task<base::Result<void>> message(std::string, xmpp::Element) override {
    co_return base::ok();
  }
};

// The payload's plaintext, opened by OpenSSL directly: AES-128-GCM, key || tag.
Bytes openssl_open(std::span<const std::uint8_t> material, std::span<const std::uint8_t> iv,
                   std::span<const std::uint8_t> ciphertext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(ciphertext.size());
  int len = 0;
  int final_len = 0;
  // The order matters to OpenSSL: the cipher is chosen first without a key, so that the IV length
  // can be set before the key and IV go in. The tag, bytes 16 to 31 of the material, must be in
  // place before the final call, which is what verifies it. The && chain stops at the first
  // failing step.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, material.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(ctx, plain.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<std::uint8_t*>(material.data() + 16)) == 1 &&
      EVP_DecryptFinal_ex(ctx, plain.data() + len, &final_len) == 1;
  // Freed before the check, so the throw below does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("GCM open failed");
  plain.resize(static_cast<std::size_t>(len + final_len));
  return plain;
}

// One sealed message in two forms: the element goes through the manager in decrypt(), while the
// key, IV and payload are the same parts taken out beforehand, so limit() needs no XML parsing.
struct Message {
  xmpp::Element element;
  std::string sender;
  std::uint32_t device = 0;
  Bytes key;
  bool prekey = false;
  Bytes iv;
  Bytes payload;
};

// Me with the unrelated sessions, and peers whose messages I read.
struct DecryptWorld {
  Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open_uncached()));
  store::SignalStore me{pool, kMe, legacy_ns()};
  DroppingTransport transport;
  session::GeneratedIdentity mine;
  std::uint32_t peer_device = 0;
  int fresh_peers = 0;

  // The order of the steps counts: my identity is stored before the sync store is loaded from it,
  // the unrelated sessions are built in memory and flushed once, and only then does a peer fetch a
  // bundle, because my_bundle() reads the prekeys from the database.
  explicit DecryptWorld(int sessions) {
    auto protocol = check(SignalProtocol::create());
    mine = check(protocol.generate_identity(false, 100));
    check(block(session::persist_generated_identity(me, mine)));
    auto sync = check(block(SignalProtocol::load_sync_store(me)));
    for (int i = 1; i <= sessions; ++i) {
      auto remote = check(protocol.generate_identity(false, 1));
      std::string contact = "c" + std::to_string(i) + "@x";
      check(protocol.build_session_inner(false, sync, contact, bench_bundle(remote, 0)));
    }
    check(block(session::flush_sync_store(me, sync)));
    // The peer of the plain messages: its key exchange read, and answered.
    auto first = key_exchange(kPeer);
    peer_device = first.device;
    decrypt(first);
    // In the Signal protocol the side that starts a session keeps sending prekey messages until it
    // has read a reply. Once the peer has opened this answer, what plain() seals is an ordinary
    // ratchet message. The 32 bytes are filler.
    auto answer =
        check(block(SignalProtocol::encrypt(me, kPeer, peer_device, Bytes(32, 2), false)));
    // The step ignores the key it is given and returns a dummy value: only the peer's session has
    // to move on.
    std::move_only_function<base::Result<int>(const tessarin_crypto::secret::SecretBytes&)> step =
        [](const tessarin_crypto::secret::SecretBytes&) -> base::Result<int> { return 0; };
    check_decrypted(
        block(SignalProtocol::decrypt_with<int>(peer_store(kPeer), false, kMe, mine.device_id,
                                                answer.message, answer.prekey, std::move(step))));
  }
  ~DecryptWorld() { block(pool.close()); }

  // Throws on a failed result, so callers may dereference it afterwards.
  template <class T>
  static void check_decrypted(const session::DecryptResult<T>& result) {
    if (!result) throw std::runtime_error(result.error().to_string());
  }

  // The peers' own key stores share the database with mine; the suffix on the account name keeps
  // their rows apart from my account's.
  store::SignalStore peer_store(const std::string& peer) {
    return {pool, peer + "#keys", legacy_ns()};
  }

  // My bundle with the one-time prekey at `index` of those the store still holds.
  device::OmemoBundle my_bundle(std::size_t index) {
    // Read afresh on each call, so the index counts the prekeys now in the store, not those first
    // generated; an index past the end throws.
    auto prekeys = check(block(me.load_all_prekeys()));
    auto protocol = check(SignalProtocol::create());
    // Prekey 0 only fills the slot here and is replaced below by the one chosen.
    device::OmemoBundle out = bench_bundle(mine, 0);
    const auto& [id, record] = prekeys.at(index);
    out.prekeys = {{id, check(protocol.prekey_public_from_record(false, record.view()))}};
    return out;
  }

  // Seals the body once, then encrypts the resulting key material to my device from the peer's
  // store. That moves the peer's stored session on, so successive calls for one peer give
  // successive messages of its chain. A session to me must exist already.
  Message seal(const std::string& peer, std::uint32_t device) {
    const std::string body = "a message of ordinary length, read once";
    auto sealed = check(protocol::encrypt_body_legacy(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    Bytes material(sealed.key_material.view().begin(), sealed.key_material.view().end());
    auto key = check(
        block(SignalProtocol::encrypt(peer_store(peer), kMe, mine.device_id, material, false)));
    protocol::EncryptedMessage message{
        sealed.iv, {{key.message, mine.device_id, key.prekey}}, sealed.payload, device};
    return {protocol::build_encrypted_legacy(message),
            peer,
            device,
            key.message,
            key.prekey,
            sealed.iv,
            sealed.payload};
  }

  // A new peer device's first message to me.
  Message key_exchange(const std::string& peer, std::size_t prekey = 0) {
    auto protocol = check(SignalProtocol::create());
    auto theirs = check(protocol.generate_identity(false, 1));
    // The identity has to be stored first, as the session is built from the peer's store and
    // seal() then uses that session.
    check(block(session::persist_generated_identity(peer_store(peer), theirs)));
    check(block(SignalProtocol::build_session(peer_store(peer), false, kMe, my_bundle(prekey))));
    return seal(peer, theirs.device_id);
  }
  Message plain() { return seal(kPeer, peer_device); }
  Message fresh_key_exchange(std::size_t prekey) {
    // The counter gives names such as p1@x and p2@x, so each call meets a sender without a
    // session.
    return key_exchange("p" + std::to_string(++fresh_peers) + "@x", prekey);
  }

  void decrypt(const Message& m) {
    // A new manager each time, so its construction is part of the timed path and nothing it holds
    // carries over to the next message.
    manager::OmemoManager omemo(kMe, pool, transport);
    auto opened =
        block(omemo.decrypt(m.sender, m.element, std::nullopt, manager::LegacyRepairMode::Off));
    // Two failures are told apart from success: an error, and a result without a message in it.
    if (!opened || !*opened) throw std::runtime_error("not decrypted");
    benchmark::DoNotOptimize(opened);
  }

  // The limit: the engine on a store already in memory, then OpenSSL on the payload.
  void limit(store_glue::SyncSignalStore& sync, const Message& m) {
    // Creating the protocol object falls inside the timed span of the limit. The decryption
    // changes only the store in memory; whether that is kept is up to the caller.
    auto protocol = check(SignalProtocol::create());
    auto key = protocol.decrypt_inner(false, sync, m.sender, m.device, m.key, m.prekey);
    check_decrypted(key);
    benchmark::DoNotOptimize(openssl_open(key->key.view(), m.iv, m.payload));
  }
};

// Worlds are built on first use and kept until the program ends, one for each session count. The
// library may call a benchmark function several times to settle the iteration count, and both
// benchmarks share a world, so its state carries on between runs.
DecryptWorld& decrypt_world(int sessions) {
  static std::map<int, std::unique_ptr<DecryptWorld>> worlds;
  auto& world = worlds[sessions];
  if (!world) world = std::make_unique<DecryptWorld>(sessions);
  return *world;
}

void run_decrypt(benchmark::State& state, bool key_exchange) {
  // Fetched before the loop, so building the world is not measured.
  DecryptWorld& w = decrypt_world(static_cast<int>(state.range(0)));
  PathTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    // Each key exchange uses a prekey of its own.
    Message ours = key_exchange ? w.fresh_key_exchange(0) : w.plain();
    // Both messages are sealed before either is opened, so indexes 0 and 1 pick two different
    // prekeys from the same list. In the plain case this one follows the first in the same chain.
    Message theirs = key_exchange ? w.fresh_key_exchange(1) : w.plain();
    state.ResumeTiming();
    auto start = Clock::now();
    w.decrypt(ours);
    double seconds = times.add("decrypt", start);

    state.PauseTiming();
    // Loaded after the first message was decrypted, so the copy holds the session as that left it,
    // and outside the timing, because the limit leaves loading out.
    auto sync = check(block(SignalProtocol::load_sync_store(w.me)));
    state.ResumeTiming();
    start = Clock::now();
    w.limit(sync, theirs);
    seconds += times.add("limit", start);
    // The next plain message goes on from this one; a key exchange's copy is dropped, so that
    // the prekeys it used stay.
    if (!key_exchange) {
      state.PauseTiming();
      check(block(session::flush_sync_store(w.me, sync)));
      state.ResumeTiming();
    }
    // With manual time this value is what the benchmark reports: the sum of both paths. The
    // separate figures come from the counters.
    state.SetIterationTime(seconds);
  }
  times.report(state, {{"decrypt", "limit"}});
}

void BM_DecryptPlain(benchmark::State& state) {
  run_decrypt(state, false);
}
void BM_DecryptKeyExchange(benchmark::State& state) {
  run_decrypt(state, true);
}

}  // namespace

BENCHMARK(BM_DecryptPlain)
    ->Arg(10)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(ranged);
BENCHMARK(BM_DecryptKeyExchange)
    ->Arg(10)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(ranged);
