// One message sealed for every device of a contact with both send flows (OMEMO 2 and legacy),
// for 1, 10 and 50 devices whose sessions exist (built from local bundles; the transport fails
// if it is ever called), against two limits measured in the same iteration:
// - "openssl": raw OpenSSL EVP doing the payload work of the flow (OMEMO 2: HKDF, AES-256-CBC
//   and HMAC of the envelope; legacy: AES-128-GCM of the body) and, per device, the symmetric
//   work of one ratchet message on the same buffers (AES-256-CBC of the key material and an
//   HMAC-SHA-256 over the result);
// - "library": libomemo-c's session encryption alone, the key material encrypted for every
//   device on an in-memory store already loaded.
// Counters "<path>_us" and "flow/<limit>".

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "bundle_support.hpp"
#include "support.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"

namespace {

using namespace tessarin_crypto::omemo;
using session::Bytes;
using session::SignalProtocol;
using tessarin_bench::block;
using tessarin_bench::check;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;
using tessarin_bench::Scratch;

const std::string kMe = "me@example.org";
const std::string kContact = "contact@example.org";
const std::string kBody(200, 'm');

struct EncryptWorld {
  Scratch scratch;
  tessarin_data::db::Pool pool = check(block(tessarin_data::db::open_uncached()));
  tessarin_bench::OfflineTransport transport;

  explicit EncryptWorld(int devices) {
    for (bool omemo2 : {false, true})
      tessarin_bench::bench_sessions(pool, kMe, kContact, omemo2, devices);
  }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-CBC (PKCS#7) of `in` into `out`.
void raw_cbc(const std::uint8_t* key, const std::uint8_t* iv, const Bytes& in, Bytes& out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  out.resize(in.size() + 16);
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
}

// The symmetric floor of one send: the payload, then one ratchet message per device.
void raw_openssl_send(bool omemo2, int devices, const Bytes& payload, Bytes& out, Bytes& mac_buf) {
  std::uint8_t key[80];
  crypto::random_bytes({key, 80});
  if (omemo2) {
    std::size_t len = 80;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    const std::uint8_t salt[32] = {};
    EVP_PKEY_derive_init(kdf.get());
    EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), salt, 32);
    EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), key, 32);
    EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>("OMEMO Payload"),
                                13);
    EVP_PKEY_derive(kdf.get(), key, &len);
    raw_cbc(key, key + 64, payload, out);
    unsigned int mac_len = 32;
    mac_buf.resize(32);
    HMAC(EVP_sha256(), key + 32, 32, out.data(), out.size(), mac_buf.data(), &mac_len);
  } else {
    auto sealed = protocol::aes128_gcm_seal({key, 16}, {key + 16, 12}, payload);
    out = std::move(*sealed);
  }
  const Bytes material(omemo2 ? 48 : 32, 0x5a);
  Bytes message;
  for (int i = 0; i < devices; ++i) {
    raw_cbc(key, key + 32, material, message);
    unsigned int mac_len = 32;
    mac_buf.resize(32);
    HMAC(EVP_sha256(), key + 48, 32, message.data(), message.size(), mac_buf.data(), &mac_len);
  }
  benchmark::DoNotOptimize(mac_buf.data());
}

void BM_SealForDevices(benchmark::State& state) {
  const bool omemo2 = state.range(0) != 0;
  const int devices = static_cast<int>(state.range(1));
  EncryptWorld world(devices);
  const std::string ns(device::namespace_uri(omemo2));
  store::SignalStore me(world.pool, kMe, ns);
  std::vector<session::EncryptTarget> targets;
  for (auto id : check(block(me.load_device_list(kContact)))) targets.emplace_back(kContact, id);
  auto protocol = check(SignalProtocol::create());
  const Bytes payload(kBody.begin(), kBody.end());
  Bytes out;
  Bytes mac;
  PathTimes times;
  for (auto _ : state) {
    manager::OmemoManager manager(kMe, world.pool, world.transport);
    auto start = Clock::now();
    auto sealed = omemo2 ? block(manager.encrypt_two({kContact}, kContact, kBody))
                         : block(manager.encrypt_legacy({kContact}, kBody));
    const double seconds = times.add("flow", start);
    if (!sealed || world.transport.calls != 0 || !sealed->omitted.empty()) {
      state.SkipWithError(sealed ? "the transport was called" : sealed.error().to_string().c_str());
      return;
    }
    state.SetIterationTime(seconds);

    start = Clock::now();
    raw_openssl_send(omemo2, devices, payload, out, mac);
    times.add("openssl", start);

    // The library alone: the store loaded outside the measured span.
    auto sync = check(block(SignalProtocol::load_sync_store(me)));
    const Bytes material(omemo2 ? 48 : 32, 0x5a);
    start = Clock::now();
    for (const auto& [jid, device] : targets) {
      auto key = protocol.encrypt_inner(omemo2, sync, jid, device, material);
      benchmark::DoNotOptimize(key);
    }
    times.add("library", start);
  }
  times.report(state, {{"flow", "openssl"}, {"flow", "library"}});
}

BENCHMARK(BM_SealForDevices)
    ->ArgNames({"omemo2", "devices"})
    ->ArgsProduct({{0, 1}, {1, 10, 50}})
    ->UseManualTime()
    // A fixed count: every send moves each session's chain on, and a legacy session whose
    // prekey message stays unanswered for 2000 sends is retired.
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
