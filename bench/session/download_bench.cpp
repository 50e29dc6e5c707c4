// The session client's attachment download of aesgcm media (16 and 64 MiB) from a local HTTPS
// server (tests/session/https_server.py, Python's http.server with a certificate made here),
// against the limit on the same files from the same server: libcurl writing the body to a file,
// plus one OpenSSL AES-256-GCM pass over the same number of bytes. The download syncs the file
// to disk before it replaces the destination; BM_LimitSynced is the limit with that sync, for
// comparing like with like. The counter maxrss_MiB is the process's peak resident size after
// the run: streaming keeps it from growing with the file.
//
// Run: build-rel/bench/session/session_download_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "fixtures/process/process.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/session/client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = tessarin_test::process;
using Bytes = std::vector<std::uint8_t>;

const Bytes kKey(32, 0x42);
const Bytes kIv(12, 0x24);

double maxrss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Encrypts `size` bytes into `file` as a sender would (ciphertext, then the tag), in pieces.
void write_sealed(const fs::path& file, std::size_t size) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, kKey.data(), kIv.data());
  std::ofstream out(file, std::ios::binary);
  Bytes plain(1 << 20);
  Bytes sealed(plain.size() + 16);
  for (std::size_t done = 0; done < size; done += plain.size()) {
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(done + i);
    int written = 0;
    EVP_EncryptUpdate(context, sealed.data(), &written, plain.data(),
                      static_cast<int>(plain.size()));
    out.write(reinterpret_cast<const char*>(sealed.data()), written);
  }
  int written = 0;
  EVP_EncryptFinal_ex(context, sealed.data(), &written);
  std::uint8_t tag[16];
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
  out.write(reinterpret_cast<const char*>(tag), 16);
  EVP_CIPHER_CTX_free(context);
}

class Server {
 public:
  Server() {
    fs::create_directories(root());
    const fs::path cert = dir_.path() / "server.pem";
    const fs::path key = dir_.path() / "server.key";
    if (!process::run(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"},
            dir_.path() / "openssl.log", 60s)) {
      throw std::runtime_error("openssl req failed");
    }
    for (std::size_t mib : {16, 64}) {
      write_sealed(root() / (std::to_string(mib) + ".bin"), mib << 20);
    }
    const fs::path port_file = dir_.path() / "port";
    auto started =
        process::spawn({"/usr/bin/python3", TESSARIN_SESSION_TEST_DIR "/https_server.py",
                        root().string(), cert.string(), key.string(), port_file.string()},
                       dir_.path() / "server.log");
    if (!started) throw std::runtime_error(started.error().to_string());
    pid_ = *started;
    if (!process::wait_for(60s, [&] { return fs::exists(port_file); })) {
      throw std::runtime_error("server did not start");
    }
    base_ = "127.0.0.1:" + process::read_text_file(port_file);
    cert_ = cert;
    tessarin_data::http::set_extra_trust_anchor(cert);
  }
  ~Server() { process::stop(pid_, 5s); }

  fs::path root() const { return dir_.path() / "www"; }
  fs::path out() const { return dir_.path() / "out.bin"; }
  const std::string& base() const { return base_; }
  const fs::path& cert() const { return cert_; }

 private:
  tessarin_core::test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  fs::path cert_;
};

Server& server() {
  static Server instance;
  return instance;
}

rt::Arbiter& loop() {
  static rt::Arbiter arbiter("bench-download");
  return arbiter;
}

// A session for the client to copy: the download uses neither its pools nor its actor.
tessarin_session::session::SessionState session_state() {
  static tessarin_core::test_support::XdgDirs dirs;
  auto bus = rt::start<tessarin_proto::events::EventBus>(loop().executor());
  auto actor = rt::start<tessarin_session::actor::XmppActor>(loop().executor(), bus);
  auto pool = rt::test_support::block_on(loop().executor(), tessarin_data::db::open()).value();
  return {"bench@localhost", "bench@localhost/bench", pool, pool, actor};
}

void BM_DownloadAttachment(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string url = "aesgcm://" + server().base() + "/" + std::to_string(mib) + ".bin#" +
                          base::hex::encode(kIv) + base::hex::encode(kKey);
  tessarin_session::session::Client client(session_state());
  for (auto _ : state) {
    auto done = rt::test_support::block_on(
        loop().executor(), client.download_attachment(url, server().out().string()));
    if (!done) state.SkipWithError(done.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["maxrss_MiB"] = maxrss_mib();
}

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// libcurl writing the body to a file (synced to disk when `synced`), then one AES-256-GCM pass
// over as many bytes.
void run_limit(benchmark::State& state, bool synced) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string url = "https://" + server().base() + "/" + std::to_string(mib) + ".bin";
  Bytes block(1 << 20, 7);
  Bytes out(block.size() + 16);
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::FILE* file = std::fopen(server().out().c_str(), "wb");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server().cert().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(curl);
    if (synced) {
      std::fflush(file);
      ::fsync(::fileno(file));
    }
    std::fclose(file);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) state.SkipWithError(curl_easy_strerror(code));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, kKey.data(), kIv.data());
    for (std::size_t done = 0; done < (mib << 20); done += block.size()) {
      int written = 0;
      EVP_DecryptUpdate(context, out.data(), &written, block.data(),
                        static_cast<int>(block.size()));
    }
    benchmark::DoNotOptimize(out.data());
    EVP_CIPHER_CTX_free(context);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mib << 20)));
  state.counters["maxrss_MiB"] = maxrss_mib();
}

void BM_Limit(benchmark::State& state) {
  run_limit(state, false);
}

void BM_LimitSynced(benchmark::State& state) {
  run_limit(state, true);
}

BENCHMARK(BM_Limit)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LimitSynced)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadAttachment)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
