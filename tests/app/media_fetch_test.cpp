// The command actor's media downloads and link previews against a local HTTPS server (Python's
// http.server with a certificate made for the test, trusted as the extra anchor) that logs every
// connection it accepts: files cached under their chat, URL digest and name, a cache hit without
// traffic or usage, failures that leave nothing in the cache, encrypted media through an
// installed session, usage recorded by a real data-usage actor in a real database file, and
// preview URLs that the guard refuses before anything connects.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/log_capture.hpp"
#include "fixtures/https/local_https.hpp"
#include "rt/arbiter.hpp"
#include "tessarin_app/commands/test_support.hpp"
#include "tessarin_core/media_cache.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/data_usage/actor.hpp"
#include "tessarin_session/session.hpp"

namespace {
namespace media_fetch_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = tessarin_session::actor::test_support;
namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_core::models::ChatId;
using tessarin_core::models::DownloadMediaPayload;
using tessarin_core::models::LinkPreviewFetchPayload;
using tessarin_core::models::MediaDownloadSource;
using tessarin_core::models::MediaKind;
using namespace tessarin_test::https;

constexpr const char* kAccount = "me@localhost";

// Everything below a folder, as paths relative to it; empty when it does not exist.
std::vector<std::string> files_below(const fs::path& folder) {
  // Opening a missing folder sets `error` instead of throwing, and the loop does not run. Folders
  // themselves are not listed, so an empty digest folder left in the cache counts as nothing.
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; ++it) {
    if (!it->is_directory()) found.push_back(fs::relative(it->path(), folder).string());
  }
  return found;
}

fs::path local_path(const std::string& file_url) {
  return file_url.starts_with("file://") ? fs::path(file_url.substr(7)) : fs::path(file_url);
}

// The chat has to be a valid id, as the parsed result is dereferenced without a check.
MediaDownloadSource source_of(std::string chat, MediaKind kind, std::string id,
                              std::string media_path) {
  return MediaDownloadSource{.chat_id = *ChatId::from_str(chat),
                             .media_kind = kind,
                             .id = std::move(id),
                             .media_path = std::move(media_path)};
}

// The server and its folder live for the whole suite, the actors for one test. The connection
// counter therefore keeps growing, and tests compare it with a value taken beforehand. Each test
// that downloads uses chats of its own, so cached files and usage rows do not mix.
class MediaFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new tessarin_core::test_support::TempDir();
    fs::create_directories(root());
    auto started = LocalHttpsServer::start(root(), work_->path());
    ASSERT_TRUE(started) << started.error().to_string();
    // Held by pointer so that the server can be taken down in a fixed place; if starting failed,
    // the pointer stays null and deleting it does nothing.
    server_ = new LocalHttpsServer(std::move(*started));
    host_ = server_->host();
    // The anchor is a setting of the HTTP layer and not of one request, so it is set before the
    // first download and taken back when the suite ends.
    tessarin_data::http::set_extra_trust_anchor(server_->certificate());
    tessarin_core::settings::set_privacy_policy_agreed(true);
    tessarin_core::settings::set_analytics_collection_enabled(true);
  }
  static void TearDownTestSuite() {
    tessarin_data::http::set_extra_trust_anchor({});
    // The server goes first, as it serves from the folder that is removed next.
    delete server_;
    delete work_;
  }

  MediaFetch() {
    // Runs on the command actor's own thread. The usage address can be copied here because
    // `usage_` is declared before `harness_` and is already constructed.
    harness_.on_actor([usage = usage_](tessarin_app::commands::CommandActor& a) {
      // As the session's connect sets it, which the start-up read of the stored one leaves.
      a.account = kAccount;
      a.account_from_session = true;
      a.data_usage = usage;
    });
  }
  // The session cell outlives the fixture. Clearing it before the members go keeps it from holding
  // on to this test's actor, and lets the next test start offline, which the encrypted download
  // depends on.
  ~MediaFetch() override { tessarin_session::session::clear(); }

  static fs::path root() { return work_->path() / "www"; }
  static std::string https(const std::string& path) { return "https://" + host_ + path; }
  static std::size_t connections() { return server_->connections(); }

  DownloadMediaPayload download(const MediaDownloadSource& source) {
    // Throws because a function that returns a value cannot use ASSERT; GoogleTest reports the
    // exception as a failure of the test.
    auto reply = harness_.send(messages::DownloadMediaRequested{source}, 120s);
    if (!reply) throw std::runtime_error(reply.error().to_string());
    return std::move(*reply);
  }
  // The downloads recorded for the chat so far: "kind bytes/events" per row.
  std::string usage_of(const std::string& chat) {
    // The usage actor may still hold counts in memory, so it is told to write them and its reply
    // is awaited before the table is read.
    auto flushing = usage_.send(tessarin_session::data_usage::FlushDataUsage{});
    EXPECT_TRUE(rt::test_support::block_on(usage_thread_.executor(), std::move(flushing), 60s));
    // One download of 1500 bytes for a person reads "contact 1500/1", and a second recorded one
    // would raise the count after the slash. A chat with no usage has no rows and gives no text.
    return db::query_texts(
        "SELECT peer_kind || ' ' || SUM(bytes) || '/' || SUM(events) FROM data_usage_peer"
        " WHERE account = '" +
        std::string(kAccount) + "' AND peer_id = '" + chat + "' GROUP BY peer_kind");
  }
  // The media updates published, once there are at least `expected` (the bus relays them after
  // the answer has gone out).
  std::vector<tessarin_core::models::MessageMediaUpdate> media_updates(std::size_t expected) const {
    // With an expected count of 0 the condition holds at once, and the list is returned as it
    // stands at that moment.
    EXPECT_TRUE(rt::test_support::eventually(
        [&] { return harness_.events().of<events::MessageMediaUpdated>().size() >= expected; },
        60s));
    std::vector<tessarin_core::models::MessageMediaUpdate> updates;
    for (const auto& event : harness_.events().of<events::MessageMediaUpdated>()) {
      updates.push_back(event.update);
    }
    return updates;
  }
  // A live session for encrypted downloads: an idle session actor in the session cell.
  void install_session() {
    // The actor is started but never told to connect, which is enough for a session to count as
    // open. It shares the usage actor's thread.
    session_actor_ =
        rt::start<tessarin_session::actor::XmppActor>(usage_thread_.executor(), harness_.bus());
    // The state needs the actor's address, so the actor is started first.
    tessarin_session::session::install(
        std::make_shared<const tessarin_session::session::SessionState>(
            tessarin_session::session::SessionState{kAccount, std::string(kAccount) + "/phone",
                                                    db::database(), db::database(),
                                                    *session_actor_}));
  }

  static inline tessarin_core::test_support::TempDir* work_ = nullptr;
  static inline LocalHttpsServer* server_ = nullptr;
  static inline std::string host_;

  // The order of these members matters: the command actor's harness is declared last and goes
  // first, then the addresses, and the thread they run on ends last.
  rt::Arbiter usage_thread_{"media-test-usage"};
  rt::Addr<tessarin_session::data_usage::DataUsageActor> usage_ =
      rt::start<tessarin_session::data_usage::DataUsageActor>(usage_thread_.executor());
  std::optional<rt::Addr<tessarin_session::actor::XmppActor>> session_actor_;
  CommandHarness harness_;
};

TEST_F(MediaFetch, FilesAreCachedUnderTheChatTheUrlDigestAndTheirName) {
  // The two files differ in length and pattern, so a mixed-up answer would show when the bytes are
  // compared.
  write_bytes(root() / "docs" / "report.pdf", pattern_bytes(700, 1));
  write_bytes(root() / "video" / "index.html", pattern_bytes(300, 2));
  struct NameCase {
    MediaDownloadSource source;
    std::string name;
    fs::path served;
  };
  // The first name is the last part of the URL's path without its query: "report.pdf?x=1" gives
  // report.pdf. A URL ending in a slash offers no name, so the second case joins the message id
  // "abc" and the extension for a video into abc.mp4, although index.html is what gets served.
  const std::vector<NameCase> cases = {
      {source_of("names-a@localhost", MediaKind::Document, "m1", https("/docs/report.pdf?x=1")),
       "report.pdf", root() / "docs" / "report.pdf"},
      {source_of("names-b@localhost", MediaKind::Video, "abc", https("/video/")), "abc.mp4",
       root() / "video" / "index.html"},
      {source_of("names-c@localhost", MediaKind::Video, "", https("/video/")), "download.mp4",
       root() / "video" / "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadMediaPayload reply = download(c.source);
    ASSERT_TRUE(reply.success) << reply.message;
    EXPECT_EQ(reply.message, "");
    EXPECT_EQ(reply.chat_id, c.source.chat_id);
    EXPECT_EQ(reply.message_id, c.source.id);
    const fs::path file = local_path(reply.media_path);
    EXPECT_EQ(reply.media_path, "file://" + file.string());
    EXPECT_EQ(file.filename(), c.name);
    // Going up two levels crosses the one folder between the file and the chat's cache, which is
    // named after the URL's digest and keeps equal names from different URLs apart.
    EXPECT_EQ(file.parent_path().parent_path(),
              tessarin_core::paths::remote_media_cache_dir(c.source.chat_id.str()));
    EXPECT_EQ(read_bytes(file), read_bytes(c.served));
    // Nothing but the file in the chat's cache.
    EXPECT_EQ(
        files_below(tessarin_core::paths::remote_media_cache_dir(c.source.chat_id.str())),
        std::vector<std::string>{
            fs::relative(file, tessarin_core::paths::remote_media_cache_dir(c.source.chat_id.str()))
                .string()});
    // The harness keeps its events over the whole loop, so the number to wait for grows with the
    // position: the third case has index 2 and waits for 3 updates. The last one belongs to the
    // download just made.
    const auto updates = media_updates(static_cast<std::size_t>(&c - cases.data()) + 1);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), (tessarin_core::models::MessageMediaUpdate{
                                  c.source.chat_id, c.source.id, reply.media_path, std::nullopt}));
  }
}

TEST_F(MediaFetch, ACacheHitFetchesNothingAndRecordsNoUsage) {
  write_bytes(root() / "hit.jpg", pattern_bytes(1500, 3));
  const auto source = source_of("hit@localhost", MediaKind::Image, "h1", https("/hit.jpg"));
  const DownloadMediaPayload first = download(source);
  ASSERT_TRUE(first.success) << first.message;
  // Recorded before the second request, so that the same text afterwards proves that the hit added
  // neither bytes nor an event.
  EXPECT_EQ(usage_of("hit@localhost"), "contact 1500/1");

  // Taken after the first download, which had to connect.
  const std::size_t before = connections();
  const DownloadMediaPayload again = download(source);
  ASSERT_TRUE(again.success) << again.message;
  EXPECT_EQ(again.media_path, first.media_path);
  EXPECT_EQ(connections(), before);
  EXPECT_EQ(usage_of("hit@localhost"), "contact 1500/1");
  // Two updates for one transfer: a hit is announced on the bus like a download, so listeners
  // learn the path either way.
  EXPECT_EQ(media_updates(2).size(), 2u);
}

TEST_F(MediaFetch, OnlyARegularFileIsAHit) {
  write_bytes(root() / "shadowed.ogg", pattern_bytes(900, 4));
  const auto source =
      source_of("hit-dir@localhost", MediaKind::Audio, "d1", https("/shadowed.ogg"));
  // Asks the cache for the very path the actor will use, so that the obstacle can be put exactly
  // there.
  const auto plan = tessarin_core::media_cache::download(source);
  ASSERT_TRUE(plan);
  // A folder where the file belongs is no cached file: the download runs and cannot replace it.
  fs::create_directories(plan->path);
  const std::size_t before = connections();
  const DownloadMediaPayload reply = download(source);
  EXPECT_FALSE(reply.success);
  // The failure names the write, and the counter shows that the server was contacted. Together
  // they prove that the folder was not taken for a hit.
  EXPECT_EQ(reply.message, "write media file " + plan->path.string());
  EXPECT_GT(connections(), before);
  EXPECT_TRUE(fs::is_directory(plan->path));
  // Looks at the parent, where a partly written file would otherwise remain beside the folder.
  EXPECT_EQ(files_below(plan->path.parent_path()), std::vector<std::string>{});
}

TEST_F(MediaFetch, AMissingFileAnswersItsUrlAndLeavesNothing) {
  const std::string url = https("/missing.pdf");
  const auto source = source_of("missing@localhost", MediaKind::Document, "x1", url);
  const DownloadMediaPayload reply = download(source);
  // The whole payload is compared: on failure `media_path` still holds the remote URL, not a cache
  // path that does not exist.
  EXPECT_EQ(reply, (DownloadMediaPayload{.chat_id = source.chat_id,
                                         .message = "download media from " + url,
                                         .message_id = "x1",
                                         .media_path = url,
                                         .success = false}));
  EXPECT_EQ(files_below(tessarin_core::paths::remote_media_cache_dir("missing@localhost")),
            std::vector<std::string>{});
  EXPECT_TRUE(media_updates(0).empty());
  EXPECT_EQ(usage_of("missing@localhost"), "");
}

TEST_F(MediaFetch, ABodyCutOffLeavesNoFileAndARetryCompletes) {
  const Bytes content = pattern_bytes(200000, 5);
  write_bytes(root() / "clip.mp4", content);
  // The same content is asked for through the /cut/ path, where the first answer breaks off and
  // the following one is complete.
  const std::string url = https("/cut/clip.mp4");
  const auto source = source_of("cut@localhost", MediaKind::Video, "c1", url);
  const fs::path cache = tessarin_core::paths::remote_media_cache_dir("cut@localhost");

  const DownloadMediaPayload cut = download(source);
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(cut.message, "download media from " + url);
  // A shortened body must not stay under the final name, or the retry would take it for a cache
  // hit.
  EXPECT_EQ(files_below(cache), std::vector<std::string>{});
  EXPECT_TRUE(media_updates(0).empty());

  const DownloadMediaPayload retried = download(source);
  ASSERT_TRUE(retried.success) << retried.message;
  EXPECT_EQ(read_bytes(local_path(retried.media_path)), content);
  EXPECT_EQ(files_below(cache).size(), 1u);
  // Counts the completed transfer alone: 200000 bytes in one event, with nothing added for the
  // attempt that broke off.
  EXPECT_EQ(usage_of("cut@localhost"), "contact 200000/1");
}

TEST_F(MediaFetch, EncryptedMediaNeedsASessionAndItsTag) {
  // A key of 32 bytes and an IV of 12 are the sizes for AES-256 in GCM mode.
  const Bytes key = pattern_bytes(32, 6);
  const Bytes iv = pattern_bytes(12, 7);
  const Bytes plain = pattern_bytes(5000, 8);
  const Bytes sealed = seal(plain, key, iv);
  Bytes flipped = sealed;
  // Flips one bit in the third byte from the end, which lies within the 16-byte tag that GCM puts
  // after the data. The encrypted content itself stays intact, so only the tag check can notice
  // the change.
  flipped[sealed.size() - 3] ^= 0x01;
  write_bytes(root() / "sealed.jpg", sealed);
  write_bytes(root() / "flipped.jpg", flipped);
  // The IV comes first, then the key, both in hex: 24 and 64 digits, 88 in all. As a URL fragment
  // they stay with the client and are not part of the request.
  const std::string fragment = "#" + base::hex::encode(iv) + base::hex::encode(key);
  const std::string sealed_url = "aesgcm://" + host_ + "/sealed.jpg" + fragment;
  const std::string flipped_url = "aesgcm://" + host_ + "/flipped.jpg" + fragment;
  const fs::path cache = tessarin_core::paths::remote_media_cache_dir("sealed@localhost");

  // Offline: nothing is fetched.
  const std::size_t before = connections();
  const DownloadMediaPayload offline =
      download(source_of("sealed@localhost", MediaKind::Image, "e1", sealed_url));
  EXPECT_FALSE(offline.success);
  // The session is checked before anything is fetched; the unchanged connection counter below
  // confirms it.
  EXPECT_EQ(offline.message, "open the XMPP session for media download");
  EXPECT_EQ(offline.media_path, sealed_url);
  EXPECT_EQ(connections(), before);

  install_session();
  // Uses an id and a file of its own, so the good download after it cannot meet anything left from
  // this one.
  const DownloadMediaPayload damaged =
      download(source_of("sealed@localhost", MediaKind::Image, "e2", flipped_url));
  EXPECT_FALSE(damaged.success);
  EXPECT_EQ(damaged.message, "AES-GCM media decryption failed (bad key/iv or corrupt data)");
  // Decrypted bytes may reach the cache only after the tag has been verified, so a damaged file
  // leaves nothing behind.
  EXPECT_EQ(files_below(cache), std::vector<std::string>{});

  // The same message that failed offline now succeeds: the earlier failure has not been
  // remembered.
  const DownloadMediaPayload opened =
      download(source_of("sealed@localhost", MediaKind::Image, "e1", sealed_url));
  ASSERT_TRUE(opened.success) << opened.message;
  EXPECT_EQ(read_bytes(local_path(opened.media_path)), plain);
  EXPECT_EQ(files_below(cache).size(), 1u);
  // Usage counts the 5000 bytes of plain content, not the sealed size with its tag, and has no
  // entry for the damaged file.
  EXPECT_EQ(usage_of("sealed@localhost"), "contact 5000/1");
  // One update for three requests, since neither failure is announced.
  EXPECT_EQ(media_updates(1).size(), 1u);
}

TEST_F(MediaFetch, ARoomDownloadIsRecordedAsRoom) {
  // The row marks the chat as a group and has to be there before the download. The other tests add
  // no such row, and their usage is recorded under "contact".
  db::exec("INSERT INTO chats (id, account, is_group) VALUES ('room@conference.localhost', '" +
           std::string(kAccount) + "', 1)");
  write_bytes(root() / "room.png", pattern_bytes(1000, 9));
  const DownloadMediaPayload reply =
      download(source_of("room@conference.localhost", MediaKind::Image, "r1", https("/room.png")));
  ASSERT_TRUE(reply.success) << reply.message;
  EXPECT_EQ(usage_of("room@conference.localhost"), "room 1000/1");
}

TEST_F(MediaFetch, ALocalFileIsAnsweredAsItIsWithAContactCardsName) {
  const fs::path card = work_->path() / "jane.vcf";
  // The FN line holds the display name that is expected in the update for the card.
  const std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Jane Doe\r\nEND:VCARD\r\n";
  write_bytes(card, Bytes(text.begin(), text.end()));
  const std::size_t before = connections();
  // Nothing here creates this picture: a local path is answered as given, without being copied
  // into the cache.
  const auto picture =
      source_of("local@localhost", MediaKind::Image, "l1", "/home/user/picture.jpg");
  EXPECT_EQ(download(picture), (DownloadMediaPayload{.chat_id = picture.chat_id,
                                                     .message_id = "l1",
                                                     .media_path = "/home/user/picture.jpg",
                                                     .success = true}));
  const auto contact =
      source_of("local@localhost", MediaKind::ContactCard, "l2", "file://" + card.string());
  EXPECT_TRUE(download(contact).success);
  EXPECT_EQ(connections(), before);
  // Both requests are announced in the order they were made. Only the contact card carries a name,
  // read from the file; for the picture that field is empty.
  EXPECT_EQ(media_updates(2), (std::vector<tessarin_core::models::MessageMediaUpdate>{
                                  {picture.chat_id, "l1", "/home/user/picture.jpg", std::nullopt},
                                  {contact.chat_id, "l2", "file://" + card.string(), "Jane Doe"}}));
}

TEST_F(MediaFetch, APeersOutOfBandFileUrlIsNeverServedAsLocal) {
  // Goes through the real building of an inbound message, so the test covers what a peer's stanza
  // turns into, not a source put together by hand. The body and the out-of-band element both name
  // a local file.
  auto received = tessarin_proto::engine::inbound::message::build_xmpp_message_with_context(
      *xmpp::Element::parse(
          "<message xmlns='jabber:client' from='mallory@localhost/x' to='me@localhost/phone'"
          " type='chat' id='evil'><body>file:///etc/passwd</body>"
          "<x xmlns='jabber:x:oob'><url>file:///etc/passwd</url></x></message>"),
      {.own_bare_jid = kAccount});
  ASSERT_TRUE(received);
  // Asked for as a document, with everything the stored message carries.
  auto asked = *received;
  // Set by hand so that the message is treated as media whatever type it was given on arrival.
  asked.msg_type = tessarin_core::enums::MessageType::Document;
  const auto source = MediaDownloadSource::for_message(asked);
  ASSERT_TRUE(source);
  const DownloadMediaPayload reply = download(*source);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "No remote media URL is available.");
  // The peer's URL must not come back as a usable path either, so the answer is checked along with
  // the failure.
  EXPECT_FALSE(reply.media_path.starts_with("file://"));
  EXPECT_TRUE(media_updates(0).empty());
}

TEST_F(MediaFetch, PreviewsOfRefusedUrlsConnectNowhere) {
  write_bytes(root() / "page.html", Bytes{'<', 'p', '>'});
  // `host_` holds host and port; the port alone is needed to reach the same server under other
  // names for loopback.
  const std::string port = host_.substr(host_.find(':') + 1);
  // Has to be in place before the first request, as only lines logged from here on are captured.
  base::log::ScopedLogCapture log;
  const std::size_t before = connections();
  // The page exists and the server is running, so a URL that got through would show in the
  // connection counter. The forms differ: plain http, user and password, the server's own address,
  // the same as IPv4 mapped into IPv6, the name localhost, and text that is no URL.
  for (const std::string& url :
       {"http://" + host_ + "/page.html", "https://user:secret@" + host_ + "/page.html",
        "https://" + host_ + "/page.html", "https://[::ffff:127.0.0.1]:" + port + "/page.html",
        "https://localhost:" + port + "/page.html", std::string("nothing")}) {
    SCOPED_TRACE(url);
    auto reply = harness_.send(messages::FetchLinkPreviewRequested{url}, 60s);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // A refusal is an ordinary reply that repeats the URL and ends the loading state, not an error
    // of the actor.
    EXPECT_EQ(*reply, (LinkPreviewFetchPayload{.url = url, .loading = false, .success = false}));
  }
  EXPECT_EQ(connections(), before);
  // Every refusal but the unparsable text is logged, never with the password.
  std::size_t warnings = 0;
  // Other lines may be captured as well, so only the preview failures are counted. Six URLs were
  // asked for and the last is not parsable, which leaves 5.
  for (const std::string& line : log.lines()) {
    if (line.find("link preview fetch failed url=") == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 5u);
}

}  // namespace media_fetch_test
}  // namespace
