// The upload of an attachment end to end: the PUT against a scripted loopback HTTP server
// (tests/proto/upload_put_server.py) that records what it received, and the whole flow against
// the Prosody fixture's file share (10 MiB): discovery, slot, PUT and a GET of the same bytes,
// plain and in both encrypted forms, and the size limit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../xmpp/client_test_support.hpp"
#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/ops/iq_test_support.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace {
namespace upload_test {

namespace fs = std::filesystem;
namespace process = tessarin_test::process;
namespace upload = tessarin_proto::ops::upload;
namespace engine = tessarin_proto::engine::upload;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Drives the attachment upload flow at two depths. ScriptedPutTest gives it canned IQ answers and
// sends the PUT to a small Python server, whose record file shows what really arrived, so odd
// statuses, headers and limits can be tried. ProsodyUploadTest runs the same flow over a live
// stream, downloads the result and decrypts it. Both fixtures start their server once per suite;
// the Python server's record therefore grows from test to test, and tests look at its last entry
// or at the growth in its length.
constexpr std::string_view kPassword = "pieces of eight";

Bytes pattern_bytes(std::size_t length) {
  Bytes bytes(length);
  // Gives 7, 138, 13 and so on, modulo 256. As 131 is odd, all 256 byte values appear before the
  // sequence repeats.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

void write_file(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` zero bytes that takes no disk space.
fs::path sparse_file(const fs::path& file, std::uint64_t size) {
  // resize_file needs an existing file, so an empty one is made first; the bytes added by growing
  // it read as zeros.
  std::ofstream(file).close();
  fs::resize_file(file, size);
  return file;
}

// An upload service at the domain itself, with this limit or none.
std::string upload_info(std::optional<std::uint64_t> limit) {
  std::string xml =
      "<query xmlns='http://jabber.org/protocol/disco#info'>"
      "<feature var='urn:xmpp:http:upload:0'/>";
  // Without a limit the form is left out altogether, which is how a test reaches the flow's own
  // default.
  if (limit) {
    xml +=
        "<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' type='hidden'>"
        "<value>urn:xmpp:http:upload:0</value></field><field var='max-file-size'><value>" +
        std::to_string(*limit) + "</value></field></x>";
  }
  return xml + "</query>";
}

class ScriptedPutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tessarin_core::test_support::TempDir();
    auto pid = process::spawn({"/usr/bin/python3", PUT_SERVER_SCRIPT, (*dir_ / "record").native()},
                              *dir_ / "server.out");
    ASSERT_TRUE(pid) << pid.error().to_string();
    pid_ = *pid;
    // Waits for the line break, not just for some output, so that a port such as 54321 cannot be
    // read half written as 54.
    ASSERT_TRUE(process::wait_for(30s, [] {
      return process::read_text_file(*dir_ / "server.out").find('\n') != std::string::npos;
    })) << process::read_text_file(*dir_ / "server.out");
    port_ = std::stoi(process::read_text_file(*dir_ / "server.out"));
  }
  static void TearDownTestSuite() {
    // pid_ stays 0 when the spawn failed, and then there is nothing to stop. The server goes first
    // because its record and output lie in the directory deleted next.
    if (pid_ > 0) process::stop(pid_, 5s);
    delete dir_;
  }

  // What the server recorded, one entry per request.
  static std::vector<json> recorded() {
    std::vector<json> out;
    std::istringstream in(process::read_text_file(*dir_ / "record"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Uploads `file` through a slot whose PUT goes to /status/<status>.
  base::Result<upload::UploadedShare> upload_with_status(
      const fs::path& file, int status, std::string_view slot_headers = "",
      upload::UploadEncryption encryption = upload::UploadEncryption::Plain,
      std::optional<std::uint64_t> limit = 1 << 20) {
    const std::string put =
        "http://127.0.0.1:" + std::to_string(port_) + "/status/" + std::to_string(status);
    // Cleared so that asked holds the requests of this upload alone; tests count them and read the
    // last one.
    requester_.asked.clear();
    // Consumed in order: the first answer finds the service at the domain itself, the second gives
    // its limit, the third is the slot. An upload refused for its size stops after two.
    requester_.answers = {upload_info(limit), upload_info(limit),
                          "<slot xmlns='urn:xmpp:http:upload:0'><put url='" + put + "'>" +
                              std::string(slot_headers) +
                              "</put><get url='https://get.example/f/x'/></slot>"};
    return rt::test_support::block_on(
        loop_.executor(),
        upload::upload_attachment_flow(requester_, "me@example.org", file.native(), encryption));
  }

  rt::Arbiter loop_{"xmpp-system"};
  tessarin_proto::ops::test_support::ScriptedRequester requester_;
  static inline tessarin_core::test_support::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
};

TEST_F(ScriptedPutTest, OnlyA2xxStatusSucceedsAndNoRedirectIsFollowed) {
  const fs::path file = *dir_ / "photo.jpg";
  write_file(file, pattern_bytes(1000));
  for (int status : {200, 201, 302, 304, 413}) {
    // The record is shared by the suite, so the test counts from here. A retry or a followed 302
    // would add a second entry and break the before + 1 check below.
    const std::size_t before = recorded().size();
    auto share = upload_with_status(file, status);
    if (status < 300) {
      ASSERT_TRUE(share) << status << ": " << share.error().to_string();
      EXPECT_EQ(share->url, "https://get.example/f/x");
    } else {
      ASSERT_FALSE(share) << status;
      EXPECT_EQ(share.error().to_string(), "HTTP status " + std::to_string(status));
    }
    // One PUT, whatever the answer.
    const auto all = recorded();
    ASSERT_EQ(all.size(), before + 1) << status;
    EXPECT_EQ(all.back()["path"], "/status/" + std::to_string(status));
    EXPECT_EQ(all.back()["length"], 1000);
  }
}

TEST_F(ScriptedPutTest, SlotHeadersGoOutWithoutLineBreaks) {
  const fs::path file = *dir_ / "notes.txt";
  write_file(file, pattern_bytes(10));
  // The XML parser turns &#13;&#10; into a real CR LF, which would start a new header line if it
  // went out unchanged. With the breaks removed, the rest stays in the cookie's value. The second
  // header also checks that a lower-case name is accepted and arrives as "Authorization".
  auto share = upload_with_status(file, 201,
                                  "<header name='Cookie'>c=1&#13;&#10;X-Injected: yes</header>"
                                  "<header name='authorization'>Bearer &#10;t</header>",
                                  upload::UploadEncryption::Tagged);
  ASSERT_TRUE(share) << share.error().to_string();
  const json last = recorded().back();
  std::map<std::string, std::string> headers;
  for (const auto& pair : last["headers"]) {
    headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
  }
  EXPECT_FALSE(headers.contains("X-Injected"));
  EXPECT_EQ(headers["Cookie"], "c=1X-Injected: yes");
  EXPECT_EQ(headers["Authorization"], "Bearer t");
  // An encrypted upload is declared an octet stream, in the slot request and the PUT.
  EXPECT_EQ(headers["Content-Type"], "application/octet-stream");
  EXPECT_NE(requester_.asked.back().find("content-type=\"application/octet-stream\""),
            std::string::npos)
      << requester_.asked.back();
  // The share keeps the type of the original file for the recipient; only the transfer is declared
  // as an octet stream.
  EXPECT_EQ(share->content_type, "text/plain");
  // 10 bytes of file and the 16-byte tag.
  EXPECT_EQ(last["length"], 26);
}

TEST_F(ScriptedPutTest, TheLimitIsCheckedOnTheUploadSizeBeforeTheFileIsRead) {
  using Encryption = upload::UploadEncryption;
  struct LimitCase {
    const char* what;
    std::uint64_t size;
    Encryption encryption;
    std::optional<std::uint64_t> limit;
    std::string error;
  };
  // The limit applies to what is sent: 984 + 16 = 1000 passes, 985 + 16 = 1001 does not, and the
  // untagged form adds nothing. Messages divide by 1048576 and drop the remainder, so 1001 bytes
  // shows as 0 MB and 3145729 as 3 MB. An empty error means the upload must succeed.
  const LimitCase cases[] = {
      {"plain at the limit", 1000, Encryption::Plain, 1000, ""},
      {"plain over it", 1001, Encryption::Plain, 1000,
       "limit.bin is 0 MB, over this server's 0 MB limit"},
      {"tagged at the limit less 16", 984, Encryption::Tagged, 1000, ""},
      {"tagged at the limit less 15", 985, Encryption::Tagged, 1000,
       "limit.bin is 0 MB, over this server's 0 MB limit"},
      {"untagged at the limit", 1000, Encryption::Untagged, 1000, ""},
      // No announced limit: 100 MiB. The file is sparse and never read.
      {"over the default", 104857601, Encryption::Plain, std::nullopt,
       "limit.bin is 100 MB, over this server's 100 MB limit"},
      {"megabytes are cut, not rounded", (3u << 20) + 1, Encryption::Plain, (2u << 20) + 1,
       "limit.bin is 3 MB, over this server's 2 MB limit"},
  };
  const fs::path file = *dir_ / "limit.bin";
  for (const auto& c : cases) {
    fs::remove(file);
    // The cases meant to succeed are all below this size and get real content; the big ones are
    // refused, so a sparse file will do.
    if (c.size < 2000) {
      write_file(file, pattern_bytes(c.size));
    } else {
      sparse_file(file, c.size);
    }
    auto share = upload_with_status(file, 200, "", c.encryption, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(share) << c.what << ": " << share.error().to_string();
      // The share reports the size of the file itself, while the server records the tag as well.
      EXPECT_EQ(share->size, c.size) << c.what;
      EXPECT_EQ(recorded().back()["length"], c.size + (c.encryption == Encryption::Tagged ? 16 : 0))
          << c.what;
    } else {
      ASSERT_FALSE(share) << c.what;
      EXPECT_EQ(share.error().to_string(), c.error) << c.what;
      // The service and its limit were asked; no slot.
      EXPECT_EQ(requester_.asked.size(), 2u) << c.what;
    }
  }
  fs::remove(file);

  // An unreadable file fails before the service is asked, hence no requests at all. The empty path
  // leaves a gap before the colon in the message.
  auto missing = upload_with_status("", 200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "read attachment : No such file or directory");
  EXPECT_TRUE(requester_.asked.empty());
}

// The account's IQs over a live stream of the test client.
class StreamRequester final : public tessarin_proto::transport::IqRequester {
 public:
  explicit StreamRequester(xmpp::test_support::TestClient& client) : client_(client) {}

  // The account argument is ignored, as there is one stream. An error answer or a timeout becomes
  // a failure, whereas a result without a child element is a success with an empty optional.
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(std::string,
                                                                     xmpp::Element iq) override {
    auto answer = co_await client_->iq.request(std::move(iq), 20s);
    if (!answer) co_return std::move(answer.error());
    if (xmpp::iq_type(*answer) == xmpp::IqType::Error) co_return base::fail("iq error");
    const xmpp::Element* payload = answer->children().first();
    if (payload == nullptr) co_return std::optional<xmpp::Element>();
    // Copied, since the payload points into the answer, which ends with this coroutine.
    answers.push_back(*payload);
    co_return std::optional(*payload);
  }

  // Every payload answered, in order.
  std::vector<xmpp::Element> answers;

 private:
  // Not owned. The fixture declares its client before this requester, so the client is destroyed
  // later.
  xmpp::test_support::TestClient& client_;
};

class ProsodyUploadTest : public tessarin_test::ProsodySuite {
 protected:
  static void SetUpTestSuite() {
    start_server({"alice"}, kPassword);
    // server_ is null if the start failed. The anchor lets the HTTP clients used here accept the
    // fixture's certificate, so it must be set before the first upload.
    if (server_) tessarin_data::http::set_extra_trust_anchor(server_->ca_file());
  }

  void SetUp() override {
    ProsodySuite::SetUp();
    alice_ = std::make_unique<xmpp::test_support::TestClient>(xmpp::test_support::prosody_config(
        *server_, "alice", std::string(kPassword), xmpp::negotiation::Transport::DirectTls));
    // Waits until the stream is online, since the requester sends its IQs over it.
    alice_->expect<xmpp::stream::Online>();
    requester_ = std::make_unique<StreamRequester>(*alice_);
  }

  base::Result<upload::UploadedShare> upload_file(const fs::path& file,
                                                  upload::UploadEncryption encryption) {
    return alice_->run(
        upload::upload_attachment_flow(*requester_, "alice@localhost", file.native(), encryption));
  }

  Bytes fetch(const std::string& url) {
    Bytes body;
    auto client = tessarin_data::http::Client::build().value();
    auto got = alice_->run(client.get(url, [&](std::span<const std::uint8_t> piece) {
      body.insert(body.end(), piece.begin(), piece.end());
      return base::ok();
    }));
    // A failure is recorded without leaving the function, which has to return a value; the caller
    // then compares whatever arrived.
    EXPECT_TRUE(got) << url << ": " << (got ? "" : got.error().error.to_string());
    return body;
  }

  tessarin_core::test_support::TempDir dir_;
  std::unique_ptr<xmpp::test_support::TestClient> alice_;
  std::unique_ptr<StreamRequester> requester_;
};

TEST_F(ProsodyUploadTest, FilesGoUpAndComeBackPlainAndInBothEncryptedForms) {
  auto service = alice_->run(upload::discover_upload_service_info(*requester_, "alice@localhost"));
  ASSERT_TRUE(service) << service.error().to_string();
  EXPECT_EQ(*service, (upload::UploadService{"upload.localhost", 10485760}));

  // A real picture, so that the flow has a type and dimensions to find; a 4:3 thumbnail 24 high is
  // 32 wide.
  QImage image(120, 90, QImage::Format_RGB32);
  image.fill(Qt::darkMagenta);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  const Bytes file_bytes(png.begin(), png.end());
  const fs::path file = dir_ / "photo.png";
  write_file(file, file_bytes);

  auto plain = upload_file(file, upload::UploadEncryption::Plain);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_TRUE(plain->url.starts_with("https://localhost:")) << plain->url;
  EXPECT_EQ(plain->size, file_bytes.size());
  EXPECT_EQ(plain->file_name, "photo.png");
  EXPECT_EQ(plain->content_type, "image/png");
  EXPECT_EQ(plain->metadata.image_width, 120u);
  EXPECT_EQ(plain->metadata.thumb_height, 24u);
  // A plain share has its download address in url. The encrypted ones below put the key into url
  // and the https address into get_url.
  EXPECT_FALSE(plain->key || plain->iv || plain->get_url);
  EXPECT_EQ(fetch(plain->url), file_bytes);
  // The slot Prosody gave carried its Authorization header.
  const auto& slot = requester_->answers.back();
  // slot refers into answers, which grows with the next upload and may move its elements, so it
  // must not be used after that.
  ASSERT_TRUE(slot.is("slot", "urn:xmpp:http:upload:0")) << slot.to_string();
  const auto* header =
      slot.child("put", "urn:xmpp:http:upload:0")->child("header", "urn:xmpp:http:upload:0");
  ASSERT_NE(header, nullptr) << slot.to_string();
  EXPECT_EQ(header->attr("name"), "Authorization");

  auto tagged = upload_file(file, upload::UploadEncryption::Tagged);
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  auto untagged = upload_file(file, upload::UploadEncryption::Untagged);
  ASSERT_TRUE(untagged) << untagged.error().to_string();
  const Bytes tagged_body = fetch(*tagged->get_url);
  const Bytes untagged_body = fetch(*untagged->get_url);
  // Both forms carry the same file, so the 16-byte tag is the whole difference in length.
  EXPECT_EQ(tagged_body.size(), untagged_body.size() + 16);
  EXPECT_EQ(engine::decrypt_media(tagged_body, *tagged->key, *tagged->iv).value(), file_bytes);
  EXPECT_EQ(engine::decrypt_media_notag(untagged_body, *untagged->key, *untagged->iv).value(),
            file_bytes);
  for (const auto* share : {&*tagged, &*untagged}) {
    auto parsed = engine::parse_aesgcm_url(share->url).value();
    EXPECT_EQ(parsed.https_url, *share->get_url);
    EXPECT_EQ(parsed.key, *share->key);
    EXPECT_EQ(share->content_type, "image/png");
    // Metadata describes the original picture, not the encrypted bytes, so it equals that of the
    // plain upload.
    EXPECT_EQ(share->metadata, plain->metadata);
  }
}

TEST_F(ProsodyUploadTest, TheServersLimitHoldsWithTheTag) {
  constexpr std::uint64_t kLimit = 10485760;
  const fs::path over = sparse_file(dir_ / "over.bin", kLimit + 1);
  auto refused = upload_file(over, upload::UploadEncryption::Plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "over.bin is 10 MB, over this server's 10 MB limit");

  // With its tag this is 10485745 + 16 = 10485761 bytes, one over the limit, though the file alone
  // would fit.
  const fs::path tag_over = sparse_file(dir_ / "tag-over.bin", kLimit - 15);
  auto tag_refused = upload_file(tag_over, upload::UploadEncryption::Tagged);
  ASSERT_FALSE(tag_refused);
  // The message counts the tag too: the file alone would be cut to 9 MB, with the tag it is 10.
  EXPECT_EQ(tag_refused.error().to_string(),
            "tag-over.bin is 10 MB, over this server's 10 MB limit");

  // The largest tagged file that fits: with 16 more bytes it is exactly kLimit, the size of the
  // body fetched below. The sparse file reads as zeros, which is what decryption must give back.
  const fs::path tag_fits = sparse_file(dir_ / "tag-fits.bin", kLimit - 16);
  auto fits = upload_file(tag_fits, upload::UploadEncryption::Tagged);
  ASSERT_TRUE(fits) << fits.error().to_string();
  const Bytes body = fetch(*fits->get_url);
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_EQ(engine::decrypt_media(body, *fits->key, *fits->iv).value(), Bytes(kLimit - 16, 0));
}

}  // namespace upload_test
}  // namespace
