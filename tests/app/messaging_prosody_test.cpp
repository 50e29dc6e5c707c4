// The messaging and read-marker commands of the whole actor system, signed in to Prosody as
// alice once for the suite, with independent clients (slixmpp) on the other end: texts echoed
// around their storage and received by the peer, a row the store refuses, uploads through the
// server's file share and the legacy scheme's 16 bytes, a shared contact as a card file, resends,
// an edit without the session, a notification reply and the read marker of a whole chat.
//
// The accounts are shared by the suite's tests, so a peer may also get what an earlier test sent
// to its account: every check looks for its own ids and bodies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actor_system.hpp"
#include "fixtures/prosody/suite.hpp"
#include "session/slix_stanzas.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_test::app {
namespace {
namespace messaging_prosody_test {

using session::carrying;
using session::SlixPeer;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::enums::MessageType;
using tessarin_core::enums::SendStatus;
using tessarin_core::models::ChatId;
using tessarin_core::models::XmppMessage;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;
using tessarin_session::actor::test_support::query_texts;
namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;

constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kAlice = "alice@localhost";
constexpr std::string_view kBob = "bob@localhost";
constexpr std::string_view kCarol = "carol@localhost";
constexpr std::string_view kDave = "dave@localhost";
constexpr std::string_view kMarkersNs = "urn:xmpp:chat-markers:0";
// What the server's file share takes: small, so that a file at the limit goes up quickly.
constexpr std::size_t kUploadLimit = 256 * 1024;

ChatId chat(std::string_view jid) {
  return ChatId::from_str(jid).value();
}

SendMessageCommand outgoing(std::string_view to, std::string local_id,
                            OutgoingMessageContent content, bool is_group = false) {
  return SendMessageCommand{.chat_id = chat(to),
                            .local_id = LocalMessageId::from_string(std::move(local_id)).value(),
                            .content = std::move(content),
                            .is_group = is_group};
}

OutgoingMessageContent text(std::string body) {
  return {OutgoingMessageContent::Text{.text = std::move(body)}};
}

template <class File>
OutgoingMessageContent attachment(MessageType type, std::filesystem::path path) {
  File file;
  file.msg_type = type;
  file.file_path = path.native();
  file.caption = "caption of " + path.filename().string();
  return {file};
}

// A row as the store keeps it, for alice's account.
void store(const XmppMessage& row) {
  auto storing = tessarin_data::db::message::insert_message(
      tessarin_session::actor::test_support::database(), std::string(kAlice), row);
  auto stored = rt::test_support::block_on(
      tessarin_session::actor::test_support::database_loop().executor(), std::move(storing));
  ASSERT_TRUE(stored && *stored) << row.id;
}

// An own text to bob in alice's account, in the send state `status`.
XmppMessage own_row(std::string uid, std::string body, SendStatus status) {
  XmppMessage row{.id = std::move(uid),
                  .chat_id = chat(kBob),
                  .sender_id = tessarin_core::models::MessageSender::from_str(kAlice).value(),
                  .text = std::move(body),
                  .kind = "chat",
                  .timestamp_unix = 100};
  row.msg_type = MessageType::Text;
  row.is_outgoing = true;
  row.send_status = status;
  return row;
}

std::string column_of(const std::string& column, const std::string& uid) {
  return query_texts("SELECT " + column + " FROM messages WHERE account = '" + std::string(kAlice) +
                     "' AND uid = '" + uid + "'");
}

bool becomes(const std::string& column, const std::string& uid, const std::string& expected) {
  return rt::test_support::eventually([&] { return column_of(column, uid) == expected; },
                                      ActorSystem::kPatience);
}

// The bodies the peer got from alice.
std::vector<std::string> bodies_from_alice(const SlixPeer& peer) {
  std::vector<std::string> bodies;
  for (const auto& message : session::from_sender(peer, kAlice)) {
    if (auto body = message.child_text("body", message.ns())) bodies.push_back(std::move(*body));
  }
  return bodies;
}

bool received(SlixPeer& peer, const std::string& body) {
  return static_cast<bool>(peer.wait_for(
      [&](const auto&) { return std::ranges::count(bodies_from_alice(peer), body) > 0; }));
}

// The link to a file of this name that alice sent the peer; empty when there is none.
std::string link_to(const SlixPeer& peer, const std::string& file_name) {
  for (const auto& message : carrying(peer, "x", "jabber:x:oob", kAlice)) {
    std::string url =
        message.child("x", "jabber:x:oob")->child_text("url", "jabber:x:oob").value_or("");
    if (url.ends_with("/" + file_name)) return url;
  }
  return {};
}

// The ids that alice's displayed markers to the peer name.
std::vector<std::string> displayed_ids(const SlixPeer& peer) {
  std::vector<std::string> ids;
  for (const auto& message : carrying(peer, "displayed", kMarkersNs, kAlice)) {
    ids.push_back(session::attr_of(message.child("displayed", kMarkersNs), "id"));
  }
  return ids;
}

class MessagingProsodyTest : public ProsodySuite {
 protected:
  static void SetUpTestSuite() {
    start_server({"alice", "bob", "carol", "dave"}, kPassword, {.upload_limit = kUploadLimit});
    if (!server_ || !start_error_.empty()) return;
    tessarin_data::http::set_extra_trust_anchor(server_->ca_file());
  }
  static void TearDownTestSuite() {
    system_.reset();
    tessarin_data::http::set_extra_trust_anchor({});
    ProsodySuite::TearDownTestSuite();
  }

  // The first test's set-up signs alice in, for the whole suite.
  void SetUp() override {
    ProsodySuite::SetUp();
    if (HasFatalFailure() || system_) return;
    system_ = std::make_unique<ActorSystem>(*server_);
    auto signed_in = system_->command(messages::ConnectXmppProfileRequested{
        .jid = std::string(kAlice), .password = std::string(kPassword)});
    if (!signed_in) {
      start_error_ = "alice's sign-in was not answered: " + signed_in.error().to_string();
    } else if (!signed_in->success) {
      start_error_ = "alice's sign-in was refused: " + signed_in->message;
    } else if (!system_->wait_online(std::string(kAlice))) {
      start_error_ = "alice never got online";
    }
    // The peers' chats are plaintext, as the user would have chosen; carol's uses the legacy
    // scheme.
    exec(
        "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES"
        " ('alice@localhost', 'bob@localhost', 'plaintext'),"
        " ('alice@localhost', 'dave@localhost', 'plaintext'),"
        " ('alice@localhost', 'carol@localhost', 'omemo_legacy')");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  SlixPeer peer(std::string_view user, const nlohmann::json& options = nlohmann::json::object()) {
    return SlixPeer::online(user, kPassword, *server_, work_.path() / std::string(user), options);
  }
  template <class M>
  void post(M message) {
    system_->actors().command.do_send(std::move(message));
  }
  const tessarin_proto::events::test_support::EventRecord& events() const {
    return system_->events();
  }
  // From the `from`-th event of the bus on, the names of those that concern `chat_id`: its
  // chat records, echoes, send failures and send states.
  std::vector<std::string> trail(std::size_t from, std::string_view chat_id) const {
    // The names first: the payloads read after them hold at least as many of each kind.
    const auto names = events().names();
    const auto chats = events().of<events::ChatUpdated>();
    const auto echoes = events().of<events::LocalMessageQueued>();
    const auto failures = events().of<events::MessageSendFailed>();
    const auto states = events().of<events::MessageSendStatusUpdated>();
    std::size_t c = 0, e = 0, f = 0, s = 0;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string of_chat;
      if (names[i] == events::ChatUpdated::kName) of_chat = chats[c++].chat.id.str();
      if (names[i] == events::LocalMessageQueued::kName) {
        of_chat = echoes[e++].message.chat_id.str();
      }
      if (names[i] == events::MessageSendFailed::kName) of_chat = failures[f++].chat_id;
      if (names[i] == events::MessageSendStatusUpdated::kName) of_chat = states[s++].chat_id;
      if (i >= from && of_chat == chat_id) found.push_back(names[i]);
    }
    return found;
  }
  std::size_t position() const { return events().names().size(); }
  // The first send failure in the chat that gives `restore_text` back.
  std::optional<events::MessageSendFailed> failure_of(std::string_view chat_id,
                                                      std::string_view restore_text) const {
    for (auto& failure : events().of<events::MessageSendFailed>()) {
      if (failure.chat_id == chat_id && failure.restore_text == restore_text) return failure;
    }
    return std::nullopt;
  }
  // The first echo of the row `id`.
  std::optional<XmppMessage> echo_of(std::string_view id) const {
    for (auto& echo : events().of<events::LocalMessageQueued>()) {
      if (echo.message.id == id) return std::move(echo.message);
    }
    return std::nullopt;
  }

  // A file of `size` bytes in the test's own directory.
  std::filesystem::path file_of(const std::string& name, std::size_t size) {
    const std::filesystem::path path = work_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  static inline std::unique_ptr<ActorSystem> system_;
  tessarin_core::test_support::TempDir work_;
};

TEST_F(MessagingProsodyTest, AOneToOneTextIsEchoedOnceStoredAndReachesThePeer) {
  SlixPeer bob = peer("bob");
  const std::size_t from = position();
  // No account given: the command actor's own, the signed-in one, is used.
  post(messages::SendMessageRequested{outgoing(kBob, "local-text-1", text("hello bob"))});
  ASSERT_TRUE(received(bob, "hello bob"));
  // The chat is recorded from the stored row. Its announcement comes from the chat state actor,
  // so the bus may deliver it on either side of the echo.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    const auto found = trail(from, kBob);
    return std::ranges::count(found, "LocalMessageQueued") > 0 &&
           std::ranges::count(found, "ChatUpdated") > 0;
  }));
  const auto echo = echo_of("local-text-1");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->send_status, SendStatus::Queued);
  // The server's acknowledgement moves the row on.
  EXPECT_TRUE(becomes("read_receipt", "local-text-1", "Sent"));
  bob.quit();
}

TEST_F(MessagingProsodyTest, AGroupTextIsEchoedBeforeItIsStored) {
  // A room the account has no record of yet: the send records it.
  const std::string room = "echoes@" + std::string(server_->muc_domain());
  const std::size_t from = position();
  post(messages::SendMessageRequested{outgoing(room, "local-room-1", text("hello room"), true)});
  ASSERT_TRUE(rt::test_support::eventually([&] { return trail(from, room).size() >= 2; }));
  const auto found = trail(from, room);
  EXPECT_THAT(std::vector(found.begin(), found.begin() + 2),
              ::testing::ElementsAre("LocalMessageQueued", "ChatUpdated"));
  const auto echo = echo_of("local-room-1");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, "groupchat");
  EXPECT_EQ(echo->sender_name, "alice");
  EXPECT_EQ(column_of("msg_type", "local-room-1"), "Text");
}

TEST_F(MessagingProsodyTest, ARowTheStoreRefusesIsNotSentAndAGroupEchoTurnsFailed) {
  const std::string room = "refused@" + std::string(server_->muc_domain());
  exec("INSERT OR REPLACE INTO chats (account, id, is_group, room_nick) VALUES ('" +
       std::string(kAlice) + "', '" + room + "', 1, 'alice')");
  // The database file refuses these rows, as a full or failing disk would.
  exec(
      "CREATE TRIGGER refuse_down BEFORE INSERT ON messages WHEN NEW.uid LIKE 'local-down-%'"
      " BEGIN SELECT RAISE(ABORT, 'disk is failing'); END");
  struct Heal {
    ~Heal() { exec("DROP TRIGGER refuse_down"); }
  } heal;
  SlixPeer bob = peer("bob");

  const std::size_t from = position();
  post(messages::SendMessageRequested{outgoing(room, "local-down-1", text("to the room"), true)});
  ASSERT_TRUE(rt::test_support::eventually([&] { return trail(from, room).size() >= 3; }));
  // The bus hands each event on in a task of its own, so a subscriber may see the failure and
  // the echo's new status in either order; the echo, published before the row was tried, comes
  // first.
  const auto seen = trail(from, room);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "LocalMessageQueued");
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()),
              ::testing::UnorderedElementsAre("MessageSendFailed", "MessageSendStatusUpdated"));
  EXPECT_EQ(failure_of(room, "to the room")->message,
            "The message could not be saved, so it was not sent");
  for (const auto& status : events().of<events::MessageSendStatusUpdated>()) {
    if (status.chat_id != room) continue;
    EXPECT_EQ(status.message_id, "local-down-1");
    EXPECT_EQ(status.status, SendStatus::Failed);
  }

  post(messages::SendMessageRequested{outgoing(kBob, "local-down-2", text("to bob"))});
  ASSERT_TRUE(rt::test_support::eventually([&] { return failure_of(kBob, "to bob").has_value(); }));
  EXPECT_EQ(failure_of(kBob, "to bob")->message,
            "The message could not be saved, so it was not sent");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE uid LIKE 'local-down-%'"), 0);
  for (const auto& echo : events().of<events::LocalMessageQueued>()) {
    EXPECT_NE(echo.message.id, "local-down-2");
  }

  // What bob gets next is a later message: nothing of the refused one went out.
  post(messages::SendMessageRequested{outgoing(kBob, "local-after-down", text("after"))});
  ASSERT_TRUE(received(bob, "after"));
  EXPECT_EQ(std::ranges::count(bodies_from_alice(bob), std::string("to bob")), 0);
  bob.quit();
}

TEST_F(MessagingProsodyTest, AnImageGoesUpToTheServersFileShareAndReachesThePeer) {
  SlixPeer bob = peer("bob");
  const auto picture = file_of("picture.png", 300);
  post(messages::SendMessageRequested{
      outgoing(kBob, "local-image-1",
               attachment<OutgoingMessageContent::Image>(MessageType::Image, picture))});
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !link_to(bob, "picture.png").empty(); }));
  EXPECT_THAT(link_to(bob, "picture.png"), ::testing::StartsWith("https://localhost:"));
  EXPECT_EQ(column_of("msg_type", "local-image-1"), "Image");
  EXPECT_TRUE(becomes("read_receipt", "local-image-1", "Sent"));
  bob.quit();
}

TEST_F(MessagingProsodyTest, ALegacyChatRefusesAFileOnlyForItsSixteenBytes) {
  // 8 bytes below the server's limit: the legacy scheme's 16 bytes take it over.
  const auto report = file_of("report.pdf", kUploadLimit - 8);
  const auto content = attachment<OutgoingMessageContent::Document>(MessageType::Document, report);
  post(messages::SendMessageRequested{outgoing(kCarol, "local-legacy-1", content)});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return failure_of(kCarol, "caption of report.pdf").has_value(); }));
  EXPECT_EQ(failure_of(kCarol, "caption of report.pdf")->message,
            "no compatible attachment transport is available");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE uid = 'local-legacy-1'"), 0);

  // The same file goes up in a plaintext chat.
  SlixPeer bob = peer("bob");
  post(messages::SendMessageRequested{outgoing(kBob, "local-plain-1", content)});
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !link_to(bob, "report.pdf").empty(); }));
  EXPECT_TRUE(becomes("read_receipt", "local-plain-1", "Sent"));
  bob.quit();
}

TEST_F(MessagingProsodyTest, ALegacyChatGetsASharedContactAsACardFile) {
  const OutgoingMessageContent::RosterShare share{.jid = xmpp::BareJid::parse(kDave).value(),
                                                  .name = "Dave, Dr",
                                                  .caption = "meet him",
                                                  .text = "xmpp:dave@localhost"};
  post(messages::SendMessageRequested{outgoing(kCarol, "local-share/1", {share})});
  ASSERT_TRUE(rt::test_support::eventually([&] { return echo_of("local-share/1").has_value(); }));
  const std::filesystem::path card =
      tessarin_core::paths::generated_contact_cache_dir() / "local-share_1.vcf";
  std::ifstream in(card, std::ios::binary);
  const std::string vcard{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(vcard,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Dave\\, Dr\r\nIMPP:xmpp:dave@localhost\r\n"
            "END:VCARD\r\n");
  const auto echo = echo_of("local-share/1");
  EXPECT_EQ(echo->msg_type, MessageType::Contact);
  EXPECT_EQ(echo->file_name, "Dave, Dr");
  EXPECT_EQ(echo->media_path, "file://" + card.native());
  EXPECT_EQ(column_of("msg_type", "local-share/1"), "Contact");
}

TEST_F(MessagingProsodyTest, AResendRequeuesOnlyAFailedRowByAnyOfItsIds) {
  SlixPeer bob = peer("bob");
  const std::int64_t before = tessarin_core::time::now_unix();
  XmppMessage by_uid = own_row("resend-1", "again by uid", SendStatus::Failed);
  XmppMessage by_origin = own_row("resend-2", "again by origin id", SendStatus::Failed);
  by_origin.origin_id = "resend-origin-2";
  XmppMessage by_stanza = own_row("resend-3", "again by stanza id", SendStatus::Failed);
  by_stanza.stanza_id = "resend-stanza-3";
  XmppMessage sent = own_row("resend-4", "already sent", SendStatus::None);
  sent.read_receipt = tessarin_core::enums::ReadReceipt::Sent;
  for (const XmppMessage* row : {&by_uid, &by_origin, &by_stanza, &sent}) store(*row);

  for (const char* id : {"resend-1", "resend-origin-2", "resend-stanza-3", "resend-4"}) {
    post(messages::ResendMessageRequested{.message_id = id});
  }
  // A pass of the session's stranded-send sweep sends one queued row per chat; the three rows
  // share a chat, so the test asks for the passes its 10 s tick would run, at most every
  // quarter of a second, instead of sitting the ticks out.
  auto last_pass = std::chrono::steady_clock::now();
  for (const char* body : {"again by uid", "again by origin id", "again by stanza id"}) {
    EXPECT_TRUE(bob.wait_for([&](const auto&) {
      if (std::chrono::steady_clock::now() - last_pass >= std::chrono::milliseconds(250)) {
        last_pass = std::chrono::steady_clock::now();
        system_->actors().xmpp.do_send(tessarin_session::actor::messages::RetrySends{});
      }
      return std::ranges::count(bodies_from_alice(bob), std::string(body)) > 0;
    })) << body;
  }
  std::vector<std::string> echoed;
  for (const auto& echo : events().of<events::LocalMessageQueued>()) {
    if (echo.message.id.starts_with("resend-")) {
      echoed.push_back(echo.message.id);
      EXPECT_EQ(echo.message.send_status, SendStatus::Queued);
      EXPECT_GE(echo.message.timestamp_unix, before);
    }
  }
  EXPECT_THAT(echoed, ::testing::UnorderedElementsAre("resend-1", "resend-2", "resend-3"));

  // The row that had not failed is as it was.
  EXPECT_EQ(column_of("send_status || '/' || read_receipt || '/' || ts", "resend-4"),
            "None/Sent/100");
  EXPECT_EQ(std::ranges::count(bodies_from_alice(bob), std::string("already sent")), 0);
  bob.quit();
}

TEST_F(MessagingProsodyTest, AnEditWithoutTheSessionIsAnsweredUnavailable) {
  store(own_row("edit-1", "as written", SendStatus::None));
  // A command actor as the process starts it, on its thread and with its bus, before the
  // session is wired to it.
  rt::watch::Sender<tessarin_core::connection::ConnectionState> states{{}};
  auto unwired = rt::start<tessarin_app::commands::CommandActor>(
      system_->actors().worker_arbiter->executor(), system_->actors().event_bus,
      states.subscribe());
  auto editing = unwired.send(messages::EditTextMessageRequested{
      .chat_id = chat(kBob), .message_id = "edit-1", .text = "changed"});
  auto edited =
      rt::test_support::block_on(system_->executor(), std::move(editing), ActorSystem::kPatience);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited,
            (tessarin_core::models::EditTextMessagePayload{.chat_id = chat(kBob),
                                                           .message = "XMPP actor unavailable",
                                                           .message_id = "edit-1",
                                                           .success = false}));
  EXPECT_EQ(column_of("body || '/' || edited", "edit-1"), "as written/0");
}

TEST_F(MessagingProsodyTest, ANotificationReplyQuotesTheMessageAndMarksItRead) {
  SlixPeer bob = peer("bob", {{"bodiless", true}});
  bob.send_raw(
      {"<message to='alice@localhost' type='chat' id='notified-1'><body>are you there?</body>"
       "<markable xmlns='urn:xmpp:chat-markers:0'/></message>"});
  ASSERT_TRUE(becomes("body", "notified-1", "are you there?"));
  // Without the notification's account the stored active one answers.
  post(messages::NotificationReplyRequested{.chat_id = chat(kBob),
                                            .message_id = "notified-1",
                                            .text = " \n on my way \n",
                                            .account = ""});
  ASSERT_TRUE(received(bob, "> are you there?\non my way"));
  ASSERT_TRUE(bob.wait_for([&](const auto&) {
    return std::ranges::count(displayed_ids(bob), std::string("notified-1")) > 0;
  }));
  for (const auto& message : carrying(bob, "reply", "urn:xmpp:reply:0", kAlice)) {
    EXPECT_EQ(session::attr_of(message.child("reply", "urn:xmpp:reply:0"), "id"), "notified-1");
  }
  EXPECT_EQ(carrying(bob, "reply", "urn:xmpp:reply:0", kAlice).size(), 1u);
  bob.quit();
}

TEST_F(MessagingProsodyTest, ReadingAChatMarksItsNewestRealMessageForThePeer) {
  SlixPeer dave = peer("dave", {{"bodiless", true}});
  for (const char* id : {"seen-1", "seen-2"}) {
    dave.send_raw({std::string("<message to='alice@localhost' type='chat' id='") + id + "'><body>" +
                   id + "</body><markable xmlns='urn:xmpp:chat-markers:0'/></message>"});
    ASSERT_TRUE(becomes("body", id, id));
  }
  // One second apart, as they would be; then a note of the application, newer still.
  exec("UPDATE messages SET ts = ts - 1 WHERE uid = 'seen-1'");
  XmppMessage note{.id = "feedback-1",
                   .chat_id = chat(kDave),
                   .text = "a note of the application",
                   .kind = "chat",
                   .timestamp_unix = tessarin_core::time::now_unix() + 60,
                   .is_client_feedback = true};
  note.msg_type = MessageType::Text;
  store(note);

  post(messages::MarkChatRead{.chat_id = chat(kDave)});
  ASSERT_TRUE(dave.wait_for([&](const auto&) { return !displayed_ids(dave).empty(); }));
  EXPECT_THAT(displayed_ids(dave), ::testing::ElementsAre("seen-2"));
  dave.quit();
}

}  // namespace messaging_prosody_test
}  // namespace
}  // namespace tessarin_test::app
