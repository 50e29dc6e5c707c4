// The upload side against its floors. Encryption of a file (1 and 8 MiB) in both forms, each
// beside raw OpenSSL EVP on the same buffer: the tagged form against one AES-256-GCM pass with
// its tag, the untagged form against one AES-256-CTR pass. And the PUT of 1 MiB to the Prosody
// fixture's file share through the HTTP client the upload uses, against a bare libcurl PUT of
// the same bytes; each iteration asks for a fresh slot (outside the timing) over a signed-in
// stream, since a slot takes one file.
//
// Run: build-rel/bench/proto/proto_upload_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/xmpp/client_test_support.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "xmpp/xep/0363_http_file_upload.hpp"

namespace {

using namespace std::chrono_literals;
namespace upload = tessarin_proto::engine::upload;
using Bytes = std::vector<std::uint8_t>;

// 32 bytes is the key length both AES-256 ciphers take. Only the raw passes use this key and the
// IV below.
const Bytes kBenchKey(32, 0x42);
// 12 bytes is the default GCM IV length in OpenSSL, so raw_evp sets no length; the CTR pass
// extends it to the 16 bytes it needs.
const Bytes kBenchIv(12, 0x24);

// Fills the buffer with a fixed pattern, the low byte of i * 13, so runs see the same input: index
// 20 gives 260, stored as 4.
Bytes bench_file(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  return bytes;
}

// The encryption an upload runs, key and IV drawn included.
void encrypt_form(benchmark::State& state, bool no_tag) {
  const Bytes file = bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto plan = upload::plan_encrypted_upload(file, "f", "application/octet-stream", "https://p",
                                              {}, "https://g/f", no_tag);
    benchmark::DoNotOptimize(plan->ciphertext.data());
  }
  // Counts plaintext bytes only, as raw_evp does, so the 16 tag bytes don't skew the comparison.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncryptTagged(benchmark::State& state) {
  encrypt_form(state, false);
}
void BM_EncryptUntagged(benchmark::State& state) {
  encrypt_form(state, true);
}

// One pass of `cipher` over a copy of the file, as the floor of each form.
void raw_evp(benchmark::State& state, const EVP_CIPHER* cipher, bool tag) {
  const Bytes file = bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The copy is made inside the timed loop, so it counts towards the floor; encryption then runs
    // in place.
    Bytes out(file);
    // Leaves room for the tag behind the ciphertext: 1048576 bytes become 1048592.
    out.resize(file.size() + (tag ? 16 : 0));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    int final_written = 0;
    Bytes iv(kBenchIv);
    // CTR takes a 16-byte starting block: the 12-byte IV and a big-endian 32-bit counter. GCM with
    // such an IV keeps counter 1 for the tag and encrypts data from 2, so starting at 2 yields the
    // same ciphertext as GCM.
    if (!tag) iv.insert(iv.end(), {0, 0, 0, 2});
    EVP_EncryptInit_ex(context, cipher, nullptr, kBenchKey.data(), iv.data());
    EVP_EncryptUpdate(context, out.data(), &written, out.data(), static_cast<int>(file.size()));
    EVP_EncryptFinal_ex(context, out.data() + written, &final_written);
    // The tag exists only once EVP_EncryptFinal_ex has run, so this call can't move above it.
    if (tag) EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + file.size());
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEvpGcm(benchmark::State& state) {
  raw_evp(state, EVP_aes_256_gcm(), true);
}
void BM_RawEvpCtr(benchmark::State& state) {
  raw_evp(state, EVP_aes_256_ctr(), false);
}

// Each argument is a file size in bytes, read back through state.range(0). Each form is registered
// right before its floor, so the two appear together in the results.
BENCHMARK(BM_EncryptTagged)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEvpGcm)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptUntagged)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEvpCtr)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

constexpr std::string_view kBenchPassword = "bench";
// The slot is requested for this size and both PUTs send a body of this size; the two must stay
// equal.
constexpr std::size_t kPutBytes = 1 << 20;
constexpr std::string_view kBenchType = "application/octet-stream";

// The Prosody fixture with a signed-in account, started on first use.
struct FileShare {
  // The account has to exist before the client signs in, and the trust anchor is set before
  // BM_PutClient builds its HTTP client. Failure to start or register throws.
  FileShare() {
    auto started = tessarin_test::Prosody::start();
    if (!started) throw std::runtime_error(started.error().to_string());
    server.emplace(std::move(*started));
    if (!server->register_account("alice", kBenchPassword)) throw std::runtime_error("register");
    tessarin_data::http::set_extra_trust_anchor(server->ca_file());
    client = std::make_unique<xmpp::test_support::TestClient>(xmpp::test_support::prosody_config(
        *server, "alice", std::string(kBenchPassword), xmpp::negotiation::Transport::DirectTls));
    client->expect<xmpp::stream::Online>();
  }

  // A fresh slot for the benchmark's file.
  xmpp::xep::http_upload::Slot slot() {
    auto request = upload::build_slot_request(server->upload_domain(), "slot", "bench.bin",
                                              kPutBytes, std::string(kBenchType))
                       .value();
    auto answer = client->run((*client)->iq.request(std::move(request), 20s)).value();
    return xmpp::xep::http_upload::Slot::parse(*answer.children().first()).value();
  }

  // Declared before the client, so it is destroyed after it and outlives the stream.
  std::optional<tessarin_test::Prosody> server;
  std::unique_ptr<xmpp::test_support::TestClient> client;
};

// Both PUT benchmarks share one server and one stream. If the constructor throws, the static stays
// uninitialised and the next call tries again.
FileShare& file_share() {
  static FileShare share;
  return share;
}

void BM_PutClient(benchmark::State& state) {
  auto& share = file_share();
  const Bytes body = bench_file(kPutBytes);
  // Built once, outside the loop, so its construction isn't timed.
  const auto http = tessarin_data::http::Client::build({.timeout = 300s}).value();
  for (auto _ : state) {
    state.PauseTiming();
    auto slot = share.slot();
    // The type matches the one named in the slot request; the headers returned with the slot are
    // added after it.
    tessarin_data::http::Headers headers{{"Content-Type", std::string(kBenchType)}};
    for (const auto& header : slot.headers) {
      headers.emplace_back(std::string(xmpp::xep::http_upload::header_name(header.name)),
                           header.value);
    }
    state.ResumeTiming();
    auto put = share.client->run(http.put(slot.put_url, std::move(headers), body));
    if (!put) state.SkipWithError(put.error().to_string().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPutBytes));
}

// Read callback for libcurl: `user` points to the body and the offset already sent. It copies what
// fits and advances the offset; once the body is used up, the length is 0, which means end of
// data.
std::size_t bench_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::pair<const Bytes*, std::size_t>*>(user);
  const std::size_t length = std::min(size * count, body->first->size() - body->second);
  std::copy_n(body->first->data() + body->second, length, buffer);
  body->second += length;
  return length;
}

// Claims the whole response chunk as handled. A smaller count would make libcurl abort the
// transfer, and with no callback the response would go to stdout.
std::size_t bench_discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Uses a new easy handle for each iteration, so connecting and the TLS handshake are part of the
// timed work, while slot and header list are prepared with the clock paused.
void BM_PutBareCurl(benchmark::State& state) {
  auto& share = file_share();
  const Bytes body = bench_file(kPutBytes);
  const std::string ca = share.server->ca_file().native();
  for (auto _ : state) {
    state.PauseTiming();
    auto slot = share.slot();
    // curl_slist_append copies the string, so temporaries are fine here and below.
    curl_slist* headers =
        curl_slist_append(nullptr, ("Content-Type: " + std::string(kBenchType)).c_str());
    for (const auto& header : slot.headers) {
      const std::string line =
          std::string(xmpp::xep::http_upload::header_name(header.name)) + ": " + header.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A header name with no value removes libcurl's own Expect: 100-continue, which could
    // otherwise add a wait before the body is sent.
    headers = curl_slist_append(headers, "Expect:");
    state.ResumeTiming();
    // Starts at offset 0 for each upload and must outlive curl_easy_perform, which reads through
    // it.
    std::pair<const Bytes*, std::size_t> cursor{&body, 0};
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, slot.put_url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // A known size lets libcurl send a Content-Length. The cast matters because the variadic call
    // expects exactly curl_off_t.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, bench_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bench_discard);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // The handle refers to this list without copying it, so it is freed after the handle.
    curl_slist_free_all(headers);
    // curl_easy_perform reports success for HTTP error replies too, so the status is checked: 201
    // / 100 is 2 and passes, 413 / 100 is 4 and fails.
    if (code != CURLE_OK || status / 100 != 2) state.SkipWithError("bare PUT failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPutBytes));
}

// Wall-clock time is used because a PUT mostly waits on the server, which this thread's CPU time
// would miss. The fixed count limits each run to 8 slots and 8 MiB of uploads.
BENCHMARK(BM_PutClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_PutBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
