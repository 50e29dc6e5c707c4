// The session client's attachment download against a local HTTPS server (Python's http.server
// with a certificate made for the test, trusted as the extra anchor): a plain file, a missing
// one, aesgcm media decrypted byte for byte, damaged or tagless media refused without a file,
// and schemes other than http and https refused, also behind a redirect. A failure leaves the
// destination as it was and nothing beside it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "base/hex.hpp"
#include "fixtures/https/local_https.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_test::session {
namespace {
namespace session_download_test {

using namespace std::chrono_literals;
using namespace tessarin_test::https;
namespace fs = std::filesystem;

class SessionDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(out());
    auto started = LocalHttpsServer::start(root(), work_.path());
    ASSERT_TRUE(started) << started.error().to_string();
    server_.emplace(std::move(*started));
    base_ = server_->host();
    tessarin_data::http::set_extra_trust_anchor(server_->certificate());
  }
  void TearDown() override {
    tessarin_data::http::set_extra_trust_anchor({});
    server_.reset();
  }

  fs::path root() const { return work_.path() / "www"; }
  fs::path out() const { return work_.path() / "out"; }

  base::Result<std::string> download(const std::string& url, const fs::path& destination) {
    tessarin_session::session::Client client(tessarin_session::session::SessionState{
        "me@localhost", "me@localhost/phone", proto::database(), proto::database(),
        session_.address()});
    return rt::test_support::block_on(session_.executor(),
                                      client.download_attachment(url, destination.string()));
  }

  tessarin_core::test_support::TempDir work_;
  SessionHarness session_;
  std::optional<LocalHttpsServer> server_;
  std::string base_;
};

TEST_F(SessionDownloadTest, WritesWhatArrivedAndTheCheckedPlaintextOnly) {
  const Bytes key = pattern_bytes(32, 5);
  const Bytes iv = pattern_bytes(12, 77);
  const Bytes plain = pattern_bytes(300000, 3);
  const Bytes sealed = seal(plain, key, iv);
  Bytes flipped = sealed;
  flipped[123456] ^= 0x01;
  write_bytes(root() / "plain.bin", plain);
  write_bytes(root() / "sealed.bin", sealed);
  write_bytes(root() / "flipped.bin", flipped);
  write_bytes(root() / "untagged.bin", Bytes(sealed.begin(), sealed.end() - 16));
  const std::string fragment = base::hex::encode(iv) + base::hex::encode(key);
  const std::string https = "https://" + base_;
  const std::string decrypt_failed = "AES-GCM media decryption failed (bad key/iv or corrupt data)";

  struct DownloadCase {
    std::string url;
    // The file's content on success; none: the error below, and the old file stays.
    std::optional<Bytes> content;
    std::string error_start;
  };
  const std::vector<DownloadCase> cases = {
      {https + "/plain.bin", plain, ""},
      {"aesgcm://" + base_ + "/sealed.bin#" + fragment, plain, ""},
      {https + "/missing.bin", std::nullopt, "download " + https + "/missing.bin: HTTP status 404"},
      {"aesgcm://" + base_ + "/flipped.bin#" + fragment, std::nullopt, decrypt_failed},
      {"aesgcm://" + base_ + "/untagged.bin#" + fragment, std::nullopt, decrypt_failed},
      {"aesgcm://" + base_ + "/missing.bin#" + fragment, std::nullopt,
       "download " + https + "/missing.bin: HTTP status 404"},
      {https + "/to-ftp", std::nullopt, "download " + https + "/to-ftp: "},
      {"ftp://127.0.0.1/file", std::nullopt, "download ftp://127.0.0.1/file: "},
  };
  const Bytes old = {'o', 'l', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path destination = out() / "attachment";
    write_bytes(destination, old);
    auto done = download(c.url, destination);
    if (c.content) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(*done, destination.string());
      EXPECT_TRUE(read_bytes(destination) == *c.content);
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().to_string().starts_with(c.error_start)) << done.error().to_string();
      // The key never shows in an error.
      EXPECT_EQ(done.error().to_string().find(fragment), std::string::npos);
      EXPECT_EQ(read_bytes(destination), old);
    }
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
  }
}

}  // namespace session_download_test
}  // namespace
}  // namespace tessarin_test::session
