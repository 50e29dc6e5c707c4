// The upload of an attachment end to end: the PUT against a scripted loopback HTTP server
// (tests/proto/upload_put_server.py) that records what it received, and the whole flow against
// the Prosody fixture's file share (10 MiB): discovery, slot, PUT and a GET of the same bytes,
// plain and in both encrypted forms, and the size limit.

#include <openssl/sha.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../xmpp/client_test_support.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "data_dirs.hpp"
#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/iq_test_support.hpp"
#include "tessarin_proto/ops/upload.hpp"
#include "tessarin_proto/ops/upload_send.hpp"

namespace {
namespace upload_test {

namespace fs = std::filesystem;
namespace process = tessarin_test::process;
namespace upload = tessarin_proto::ops::upload;
namespace engine = tessarin_proto::engine::upload;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

constexpr std::string_view kPassword = "pieces of eight";

Bytes pattern_bytes(std::size_t length) {
  Bytes bytes(length);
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
  std::ofstream(file).close();
  fs::resize_file(file, size);
  return file;
}

// An upload service at the domain itself, with this limit or none.
std::string upload_info(std::optional<std::uint64_t> limit) {
  std::string xml =
      "<query xmlns='http://jabber.org/protocol/disco#info'>"
      "<feature var='urn:xmpp:http:upload:0'/>";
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
    ASSERT_TRUE(process::wait_for(30s, [] {
      return process::read_text_file(*dir_ / "server.out").find('\n') != std::string::npos;
    })) << process::read_text_file(*dir_ / "server.out");
    port_ = std::stoi(process::read_text_file(*dir_ / "server.out"));
  }
  static void TearDownTestSuite() {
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
    requester_.asked.clear();
    requester_.answers = {upload_info(limit), upload_info(limit),
                          "<slot xmlns='urn:xmpp:http:upload:0'><put url='" + put + "'>" +
                              std::string(slot_headers) +
                              "</put><get url='https://get.example/f/x'/></slot>"};
    return rt::test_support::block_on(
        loop_.executor(),
        upload::upload_attachment_flow(requester_, "me@example.org", file.native(), encryption));
  }

  rt::Arbiter loop_{"xmpp-system"};
  tessarin_proto::test_support::ScriptedRequester requester_;
  static inline tessarin_core::test_support::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
};

TEST_F(ScriptedPutTest, OnlyA2xxStatusSucceedsAndNoRedirectIsFollowed) {
  const fs::path file = *dir_ / "photo.jpg";
  write_file(file, pattern_bytes(1000));
  for (int status : {200, 201, 302, 304, 413}) {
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
  EXPECT_EQ(share->content_type, "text/plain");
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
    if (c.size < 2000) {
      write_file(file, pattern_bytes(c.size));
    } else {
      sparse_file(file, c.size);
    }
    auto share = upload_with_status(file, 200, "", c.encryption, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(share) << c.what << ": " << share.error().to_string();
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

  auto missing = upload_with_status("", 200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "read attachment : No such file or directory");
  EXPECT_TRUE(requester_.asked.empty());
}

TEST_F(ScriptedPutTest, SlotAnswersThatCannotBeUsedEndTheUpload) {
  const fs::path file = *dir_ / "slot.txt";
  write_file(file, pattern_bytes(10));
  struct SlotCase {
    std::string answer;
    std::string error;
  };
  const SlotCase cases[] = {
      {"", "upload slot request returned no result"},
      {"!iq error: not-acceptable", "iq error: not-acceptable"},
      {"<slot xmlns='urn:xmpp:http:upload:0'><put url='https://p/f'><header "
       "name='X-Token'>t</header></put><get url='https://g/f'/></slot>",
       "malformed upload slot: upload slot header not allowed: X-Token"},
      {"<query xmlns='http://jabber.org/protocol/disco#info'/>",
       "malformed upload slot: not an upload slot element"},
  };
  for (const auto& c : cases) {
    const std::size_t before = recorded().size();
    requester_.answers = {upload_info(1000), upload_info(1000), c.answer};
    auto share = rt::test_support::block_on(
        loop_.executor(),
        upload::upload_attachment_flow(requester_, "me@example.org", file.native(),
                                       upload::UploadEncryption::Plain));
    ASSERT_FALSE(share) << c.answer;
    EXPECT_EQ(share.error().to_string(), c.error) << c.answer;
    EXPECT_EQ(recorded().size(), before) << c.answer;
  }
}

// The account's IQs over a live stream of the test client.
class StreamRequester final : public tessarin_proto::transport::IqRequester {
 public:
  explicit StreamRequester(xmpp::test_support::TestClient& client) : client_(client) {}

  rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(std::string,
                                                                     xmpp::Element iq) override {
    auto answer = co_await client_->iq.request(std::move(iq), 20s);
    if (!answer) co_return std::move(answer.error());
    if (xmpp::iq_type(*answer) == xmpp::IqType::Error) co_return base::fail("iq error");
    const xmpp::Element* payload = answer->children().first();
    if (payload == nullptr) co_return std::optional<xmpp::Element>();
    answers.push_back(*payload);
    co_return std::optional(*payload);
  }

  // Every payload answered, in order.
  std::vector<xmpp::Element> answers;

 private:
  xmpp::test_support::TestClient& client_;
};

class ProsodyUploadTest : public tessarin_test::ProsodySuite {
 protected:
  static void SetUpTestSuite() {
    start_server({"alice"}, kPassword);
    if (server_) tessarin_data::http::set_extra_trust_anchor(server_->ca_file());
  }

  void SetUp() override {
    ProsodySuite::SetUp();
    alice_ = std::make_unique<xmpp::test_support::TestClient>(xmpp::test_support::prosody_config(
        *server_, "alice", std::string(kPassword), xmpp::negotiation::Transport::DirectTls));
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
    EXPECT_TRUE(got) << url << ": " << (got ? "" : got.error().error.to_string());
    return body;
  }

  tessarin_core::test_support::TempDir dir_;
  rt::Arbiter bus_loop_{"bus"};
  std::unique_ptr<xmpp::test_support::TestClient> alice_;
  std::unique_ptr<StreamRequester> requester_;
};

TEST_F(ProsodyUploadTest, FilesGoUpAndComeBackPlainAndInBothEncryptedForms) {
  auto service = alice_->run(upload::discover_upload_service_info(*requester_, "alice@localhost"));
  ASSERT_TRUE(service) << service.error().to_string();
  EXPECT_EQ(*service, (upload::UploadService{"upload.localhost", 10485760}));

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
  EXPECT_FALSE(plain->key || plain->iv || plain->get_url);
  EXPECT_EQ(fetch(plain->url), file_bytes);
  // The slot Prosody gave carried its Authorization header.
  const auto& slot = requester_->answers.back();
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
  EXPECT_EQ(tagged_body.size(), untagged_body.size() + 16);
  EXPECT_EQ(engine::decrypt_media(tagged_body, *tagged->key, *tagged->iv).value(), file_bytes);
  EXPECT_EQ(engine::decrypt_media_notag(untagged_body, *untagged->key, *untagged->iv).value(),
            file_bytes);
  for (const auto* share : {&*tagged, &*untagged}) {
    auto parsed = engine::parse_aesgcm_url(share->url).value();
    EXPECT_EQ(parsed.https_url, *share->get_url);
    EXPECT_EQ(parsed.key, *share->key);
    EXPECT_EQ(share->content_type, "image/png");
    EXPECT_EQ(share->metadata, plain->metadata);
  }
}

TEST_F(ProsodyUploadTest, TheServersLimitHoldsWithTheTag) {
  constexpr std::uint64_t kLimit = 10485760;
  const fs::path over = sparse_file(dir_ / "over.bin", kLimit + 1);
  auto refused = upload_file(over, upload::UploadEncryption::Plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "over.bin is 10 MB, over this server's 10 MB limit");

  const fs::path tag_over = sparse_file(dir_ / "tag-over.bin", kLimit - 15);
  auto tag_refused = upload_file(tag_over, upload::UploadEncryption::Tagged);
  ASSERT_FALSE(tag_refused);
  EXPECT_EQ(tag_refused.error().to_string(),
            "tag-over.bin is 10 MB, over this server's 10 MB limit");

  const fs::path tag_fits = sparse_file(dir_ / "tag-fits.bin", kLimit - 16);
  auto fits = upload_file(tag_fits, upload::UploadEncryption::Tagged);
  ASSERT_TRUE(fits) << fits.error().to_string();
  const Bytes body = fetch(*fits->get_url);
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_EQ(engine::decrypt_media(body, *fits->key, *fits->iv).value(), Bytes(kLimit - 16, 0));
}

// The session side a media send never calls.
class UnusedSendActor final : public tessarin_proto::ops::send::SendActor {
 public:
  void requeue_pending_send(tessarin_proto::ops::send::SendMessageCommand) override {}
  rt::Task<tessarin_proto::ops::send::SendOutcome> send_media(
      std::string, tessarin_proto::ops::send::SendMessageCommand) override {
    co_return tessarin_proto::ops::send::SendOutcome::Failed;
  }
};

// The OMEMO side of a send, standing in for the session's: it keeps what it was given and, when
// it seals, replaces the bodies and the file sharing by an encrypted element and a fallback
// body; otherwise it hands the stanza back as it came.
class StandInOmemo final : public tessarin_proto::ops::send::OmemoContext {
 public:
  using Sealed = base::Result<tessarin_proto::ops::send::SealedStanza>;

  rt::Task<Sealed> maybe_encrypt_stanza(
      xmpp::Element stanza, const tessarin_proto::ops::send::SendMessageCommand&) override {
    given.push_back(stanza);
    if (seal) {
      std::erase_if(stanza.nodes(), [](const xmpp::Node& node) {
        const xmpp::Element* element = node.element();
        return element != nullptr &&
               (element->name() == "body" || element->name() == "file-sharing");
      });
      stanza.append(xmpp::Element("encrypted", "urn:xmpp:omemo:2"));
      stanza.append(xmpp::Element("body", "jabber:client").append_text("encrypted"));
    }
    co_return tessarin_proto::ops::send::SealedStanza{std::move(stanza), {}};
  }
  rt::Task<Sealed> encrypt_fastened_translation(
      xmpp::Element, const tessarin_proto::ops::send::SendMessageCommand&, std::string) override {
    co_return base::fail("unused");
  }
  bool no_eligible_devices(const base::Error&) const override { return false; }
  rt::Task<void> publish_omitted_feedback(
      const tessarin_proto::ops::send::SendMessageCommand&,
      std::vector<tessarin_proto::ops::send::OmittedDevice>) override {
    co_return;
  }
  rt::Task<base::Result<void>> persist_client_feedback(
      tessarin_core::models::ClientFeedback) override {
    co_return base::ok();
  }
  rt::Task<base::Result<std::size_t>> known_devices(tessarin_core::models::ChatId) override {
    co_return std::size_t{1};
  }

  bool seal = true;
  std::vector<xmpp::Element> given;
};

TEST_F(ProsodyUploadTest, MediaMessagesReachThePeerAndTheRoom) {
  using tessarin_core::controller::OutgoingMessageContent;
  using tessarin_proto::ops::send::SendOutcome;
  ASSERT_TRUE(server_->register_account("bob", kPassword));
  const fs::path peer_log = dir_ / "peer.out";
  auto pid = process::spawn({"/usr/bin/python3", PEER_SCRIPT, "bob@localhost/peer",
                             std::string(kPassword), std::string(server_->address()),
                             std::to_string(server_->ports().c2s), server_->ca_file().native()},
                            peer_log);
  ASSERT_TRUE(pid) << pid.error().to_string();
  struct Stop {
    pid_t pid;
    ~Stop() { process::stop(pid, 5s); }
  } stop{*pid};
  auto peer_lines = [&] {
    std::vector<json> lines;
    std::istringstream in(process::read_text_file(peer_log));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{")) lines.push_back(json::parse(line));
    }
    return lines;
  };
  ASSERT_TRUE(process::wait_for(60s, [&] { return !peer_lines().empty(); }))
      << process::read_text_file(peer_log);

  auto bus = rt::start<tessarin_proto::events::EventBus>(bus_loop_.executor());
  auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
  UnusedSendActor actor;
  const tessarin_proto::ops::send::SendContext ctx{.sender = sender,
                                                   .actor = actor,
                                                   .account = "alice@localhost",
                                                   .events = bus,
                                                   .sm_stream_id = "stream-1"};
  const Bytes file_bytes = pattern_bytes(4000);
  const fs::path file = dir_ / "report.pdf";
  write_file(file, file_bytes);
  auto command = [&](std::string chat, std::string id, bool group) {
    return tessarin_core::controller::SendMessageCommand{
        .chat_id = tessarin_core::models::ChatId::from_str(chat).value(),
        .local_id = tessarin_core::controller::LocalMessageId::from_string(id).value(),
        .content = {OutgoingMessageContent::Document{
            {.msg_type = tessarin_core::enums::MessageType::Document,
             .file_path = file.native(),
             .caption = "the report"}}},
        .is_group = group};
  };
  // The stanza the send put on the owner task's queue, passed on to the server as the owner
  // task would.
  auto forward = [&]() -> xmpp::Element {
    auto item = alice_->run(outbound.receive());
    EXPECT_TRUE(item);
    auto& stanza = std::get<tessarin_proto::transport::OutboundItem::Stanza>(item->value);
    EXPECT_TRUE(stanza.tracked);
    EXPECT_TRUE(alice_->run((*alice_)->sender.send_stanza(stanza.stanza)));
    return stanza.stanza;
  };

  // One-to-one, its row claimed: Pending with the stream id once queued.
  auto processing = command("bob@localhost", "media-1", false);
  tessarin_core::models::XmppMessage row{.id = "media-1", .chat_id = processing.chat_id};
  row.is_outgoing = true;
  row.send_status = tessarin_core::enums::SendStatus::Processing;
  ASSERT_TRUE(alice_->run(tessarin_data::db::message::insert_message(
      tessarin_test::proto::database(), "alice@localhost", row)));
  auto sent = alice_->run(upload::send_media_message(ctx, *requester_, processing));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(upload::media_send_outcome(sent), SendOutcome::Sent);
  EXPECT_EQ(tessarin_test::proto::query_text(
                "SELECT send_status || ' ' || sm_stream_id FROM messages WHERE uid = 'media-1'"),
            "Pending stream-1");
  forward();
  ASSERT_TRUE(process::wait_for(60s, [&] {
    for (const auto& line : peer_lines()) {
      if (line["kind"] == "message") return true;
    }
    return false;
  })) << process::read_text_file(peer_log);
  const json got = peer_lines().back();
  EXPECT_EQ(got["url"], sent->url);
  EXPECT_EQ(got["body"], "the report\n" + sent->url);
  EXPECT_EQ(got["receipt"], true);
  unsigned char digest[32];
  SHA256(file_bytes.data(), file_bytes.size(), digest);
  EXPECT_EQ(got["sha256"], base::hex::encode(digest));

  // A row put back in the queue during the upload: nothing is queued.
  row.id = "media-2";
  row.send_status = tessarin_core::enums::SendStatus::Queued;
  ASSERT_TRUE(alice_->run(tessarin_data::db::message::insert_message(
      tessarin_test::proto::database(), "alice@localhost", row)));
  auto requeued = alice_->run(
      upload::send_media_message(ctx, *requester_, command("bob@localhost", "media-2", false)));
  ASSERT_FALSE(requeued);
  EXPECT_EQ(requeued.error().to_string(), "send was requeued before reaching the wire");
  EXPECT_EQ(upload::media_send_outcome(requeued), SendOutcome::Deferred);

  // A group message: no receipt request, and MucBodySent once it is queued (no row: still sent).
  auto body_sent = tessarin_proto::events::await_event(
      bus,
      [](const tessarin_proto::events::AppEvent& event) {
        return event.holds<tessarin_proto::events::MucBodySent>();
      },
      30s);
  auto group = alice_->run(upload::send_media_message(
      ctx, *requester_, command("room@conference.localhost", "media-3", true)));
  ASSERT_TRUE(group) << group.error().to_string();
  const auto event = alice_->run(std::move(body_sent));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)->get_if<tessarin_proto::events::MucBodySent>()->room_jid,
            "room@conference.localhost");
  auto item = alice_->run(outbound.receive());
  const auto& group_stanza =
      std::get<tessarin_proto::transport::OutboundItem::Stanza>(item->value).stanza;
  EXPECT_EQ(group_stanza.attr("type"), "groupchat");
  EXPECT_FALSE(group_stanza.has_child("request", "urn:xmpp:receipts"));

  // Encrypted chats without an OMEMO side fail after the upload, without queueing anything.
  for (std::string mode : {"omemo_legacy", "omemo2"}) {
    auto stored = alice_->run(
        tessarin_test::proto::database().run([&](SQLite::Database& db) -> base::Result<int> {
          SQLite::Statement insert(
              db,
              "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) "
              "VALUES ('alice@localhost', 'carol@localhost', ?1)");
          insert.bind(1, mode);
          return insert.exec();
        }));
    ASSERT_TRUE(stored) << mode;
    auto refused = alice_->run(upload::send_media_message(
        ctx, *requester_, command("carol@localhost", "media-" + mode, false)));
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().to_string(), "not connected; cannot encrypt") << mode;
    EXPECT_EQ(upload::media_send_outcome(refused), SendOutcome::Failed);
    EXPECT_EQ(requester_->answers.back().name(), "slot") << mode;
  }
  EXPECT_FALSE(alice_->run(rt::timeout(outbound.receive(), 0s)).has_value());

  // With an OMEMO side: the legacy form hides the aesgcm URL in the sealed body, OMEMO 2 the
  // caption and the encrypted file sharing; a sealing that leaves the key visible sends nothing.
  StandInOmemo omemo;
  auto sealing_ctx = ctx;
  sealing_ctx.omemo = &omemo;
  for (std::string mode : {"omemo_legacy", "omemo2"}) {
    auto stored = alice_->run(
        tessarin_test::proto::database().run([&](SQLite::Database& db) -> base::Result<int> {
          SQLite::Statement update(db,
                                   "UPDATE chat_encryption SET mode = ?1 WHERE chat_id = "
                                   "'carol@localhost'");
          update.bind(1, mode);
          return update.exec();
        }));
    ASSERT_TRUE(stored) << mode;
    omemo.seal = false;
    auto shown = alice_->run(upload::send_media_message(
        sealing_ctx, *requester_, command("carol@localhost", "shown-" + mode, false)));
    ASSERT_FALSE(shown) << mode;
    EXPECT_EQ(shown.error().to_string(), "media message would carry its file key in the clear");
    EXPECT_FALSE(alice_->run(rt::timeout(outbound.receive(), 0s)).has_value()) << mode;

    omemo.seal = true;
    auto sealed = alice_->run(upload::send_media_message(
        sealing_ctx, *requester_, command("carol@localhost", "sealed-" + mode, false)));
    ASSERT_TRUE(sealed) << mode << ": " << sealed.error().to_string();
    ASSERT_TRUE(sealed->key && sealed->iv && sealed->get_url) << mode;
    const xmpp::Element& given = omemo.given.back();
    const auto* sharing = given.child("file-sharing", "urn:xmpp:sfs:0");
    if (mode == "omemo2") {
      EXPECT_EQ(given.child_text("body", "jabber:client"), "the report");
      ASSERT_NE(sharing, nullptr);
      const auto key = sharing->child("sources", "urn:xmpp:sfs:0")
                           ->child("encrypted", "urn:xmpp:esfs:0")
                           ->child_text("key", "urn:xmpp:esfs:0");
      EXPECT_EQ(base::base64::decode(key.value_or("")),
                std::string(sealed->key->begin(), sealed->key->end()));
    } else {
      EXPECT_EQ(given.child_text("body", "jabber:client"), "the report\n" + sealed->url);
      EXPECT_EQ(sharing, nullptr);
      EXPECT_TRUE(sealed->url.starts_with("aesgcm://"));
    }
    auto out = alice_->run(outbound.receive());
    const auto& wire = std::get<tessarin_proto::transport::OutboundItem::Stanza>(out->value).stanza;
    EXPECT_TRUE(wire.has_child("request", "urn:xmpp:receipts")) << mode;
    EXPECT_FALSE(wire.has_child("file-sharing", "urn:xmpp:sfs:0")) << mode;
  }
}

}  // namespace upload_test
}  // namespace
