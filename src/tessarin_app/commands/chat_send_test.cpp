/*
 * Runs send commands through a messaging harness with a scripted session and checks three traces:
 * the events published, the rows in the database and the commands the session received. The
 * helpers build commands and contents and reach the database through SQL. Sends run
 * asynchronously, so a test waits for the session's script or for an event count before it
 * compares anything. The cases cover the order of echo and storage, missing accounts, repeated
 * ids, refusals, upload limits, captions and shared contacts.
 */
#include "tessarin_app/commands/chat_send.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tessarin_app/commands/messaging_test_support.hpp"
#include "tessarin_core/paths.hpp"

namespace {
namespace chat_send_test {

namespace events = tessarin_proto::events;
namespace messages = tessarin_app::commands::messages;
using tessarin_app::commands::test_support::MessagingHarness;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::enums::MessageType;
using tessarin_core::models::ChatId;
using tessarin_session::actor::test_support::exec;
using tessarin_session::actor::test_support::query_int;
using tessarin_session::actor::test_support::query_texts;

constexpr const char* kAccount = "alice@localhost";

// Chat and local ids are dereferenced straight after parsing, so a case must pass valid ones. The
// account is filled in; cases about a missing account clear it themselves.
SendMessageCommand send_command(std::string chat, std::string local_id,
                                OutgoingMessageContent content, bool is_group = false) {
  return SendMessageCommand{.chat_id = *ChatId::from_str(chat),
                            .local_id = *LocalMessageId::from_string(std::move(local_id)),
                            .account = kAccount,
                            .content = std::move(content),
                            .is_group = is_group};
}

OutgoingMessageContent text_content(std::string text) {
  return {OutgoingMessageContent::Text{.text = std::move(text)}};
}

// The message type is a field of its own beside the variant's alternative, so it has to be set to
// match.
OutgoingMessageContent image_content(std::string path, std::string caption) {
  OutgoingMessageContent::Image image;
  image.msg_type = MessageType::Image;
  image.file_path = std::move(path);
  image.caption = std::move(caption);
  return {image};
}

// A file of `size` bytes in the test's cache directory.
std::string attachment_of(const std::string& name, std::size_t size) {
  // The name may carry a subdirectory, as `send-test/photo.jpg` does, hence the parent is created
  // and not just the cache directory.
  const std::filesystem::path file = tessarin_core::paths::cache_dir() / name;
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are written before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
  return file.string();
}

// Values are pasted into the SQL text, as in `stored` below, so they must not contain a single
// quote. Call it before posting the command, since the send reads the mode early on.
void set_mode(const std::string& chat, const std::string& mode) {
  exec("INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('" +
       std::string(kAccount) + "', '" + chat + "', '" + mode + "')");
}

std::string stored(const std::string& column, const std::string& uid) {
  return query_texts("SELECT " + column + " FROM messages WHERE uid = '" + uid + "'");
}

// Waits until the send has published `failures` failures in all.
bool failures_reach(const MessagingHarness& harness, std::size_t failures) {
  // The count covers the whole harness, so a second failing send in the same test waits for 2.
  return rt::test_support::eventually(
      [&] { return harness.events().of<events::MessageSendFailed>().size() >= failures; });
}

TEST(SendMessageCommand, AOneToOneTextIsEchoedOnceStoredAndAGroupTextBeforeItIs) {
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.post(messages::SendMessageRequested{
      send_command("bob@send-order", "local-order-1", text_content("hi"))});
  // The session is asked after the row is stored, so once the script has seen the send the row can
  // be read. The echo travels over the event bus and gets a wait of its own.
  ASSERT_TRUE(harness.script().wait_for("SendMessage local-order-1"));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.events_among({"LocalMessageQueued"}).size() == 1; }));
  // The chat row is recorded from the stored row, so its event comes before the echo.
  EXPECT_EQ(harness.events_among({"LocalMessageQueued", "ChatUpdated"}),
            (std::vector<std::string>{"ChatUpdated", "LocalMessageQueued"}));
  EXPECT_EQ(stored("send_status", "local-order-1"), "Queued");
  const auto sends = harness.record().copy(harness.record().sends);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].account, kAccount);

  harness.post(messages::SendMessageRequested{send_command(
      "room@conference.send-order", "local-order-2", text_content("hello room"), true)});
  ASSERT_TRUE(harness.script().wait_for("SendMessage local-order-2"));
  // Waits for the second ChatUpdated because it is the last of the four events; the group echo
  // comes before it.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.events_among({"ChatUpdated"}).size() == 2; }));
  // The first pair belongs to the one-to-one send, stored and then echoed; the second pair to the
  // group send, echoed and then stored.
  EXPECT_EQ(harness.events_among({"LocalMessageQueued", "ChatUpdated"}),
            (std::vector<std::string>{"ChatUpdated", "LocalMessageQueued", "LocalMessageQueued",
                                      "ChatUpdated"}));
  const auto echoes = harness.events().of<events::LocalMessageQueued>();
  EXPECT_EQ(echoes[1].message.kind, "groupchat");
  EXPECT_TRUE(harness.events().of<events::MessageSendFailed>().empty());
}

TEST(SendMessageCommand, WithoutAnAccountNothingIsStoredOrSentAndAGroupEchoTurnsFailed) {
  MessagingHarness harness;
  harness.with_messaging_session();
  // Both places an account can come from are emptied, here on the actor and below on the command,
  // so the send has no pool and cannot store a row.
  harness.set_account("");
  SendMessageCommand direct = send_command("bob@no-account", "local-noacc-1", text_content("hi"));
  direct.account.clear();
  harness.post(messages::SendMessageRequested{direct});
  ASSERT_TRUE(failures_reach(harness, 1));
  SendMessageCommand group =
      send_command("room@conference.no-account", "local-noacc-2", text_content("yo"), true);
  group.account.clear();
  harness.post(messages::SendMessageRequested{group});
  ASSERT_TRUE(failures_reach(harness, 2));
  // The status change is published after the failure, so reaching two failures does not yet prove
  // it has arrived.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::MessageSendStatusUpdated>().empty(); }));

  // The direct message fails without an echo. The group message was echoed before the storage
  // check, so it gets a status change that turns the echo to failed.
  EXPECT_EQ(
      harness.events_among({"LocalMessageQueued", "MessageSendFailed", "MessageSendStatusUpdated"}),
      (std::vector<std::string>{"MessageSendFailed", "LocalMessageQueued", "MessageSendFailed",
                                "MessageSendStatusUpdated"}));
  const auto failures = harness.events().of<events::MessageSendFailed>();
  EXPECT_EQ(failures[0].message, "The message could not be saved, so it was not sent");
  EXPECT_EQ(failures[0].restore_text, "hi");
  EXPECT_EQ(failures[1].chat_id, "room@conference.no-account");
  const auto status = harness.events().of<events::MessageSendStatusUpdated>()[0];
  EXPECT_EQ(status.message_id, "local-noacc-2");
  EXPECT_EQ(status.status, tessarin_core::enums::SendStatus::Failed);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE uid LIKE 'local-noacc-%'"), 0);
  EXPECT_TRUE(harness.script().received().empty());
}

TEST(SendMessageCommand, TheActiveAccountFillsAnEmptyOneAndARepeatedLocalIdIsSentAgain) {
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.set_account(kAccount);
  SendMessageCommand command = send_command("bob@repeat", "local-repeat-1", text_content("hi"));
  command.account.clear();
  harness.post(messages::SendMessageRequested{command});
  ASSERT_TRUE(harness.script().wait_for("SendMessage local-repeat-1"));
  // The same command with the same local id. The insert adds no second row, but the lookup finds
  // the first one, so the session is asked again.
  harness.post(messages::SendMessageRequested{command});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.record().copy(harness.record().sends).size() == 2; }));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE uid = 'local-repeat-1' AND account = '" +
                      std::string(kAccount) + "'"),
            1);
  EXPECT_TRUE(harness.events().of<events::MessageSendFailed>().empty());
}

TEST(SendMessageCommand, SessionRefusalsAndAbsenceLeaveTheRowQueued) {
  const struct {
    bool session;
    SimpleResponse answer;
    std::string failure;
  } cases[] = {
      {false, SimpleResponse::ok(), "XMPP actor unavailable"},
      {true, SimpleResponse::failure("room not joined"), "room not joined"},
  };
  int n = 0;
  for (const auto& c : cases) {
    MessagingHarness harness;
    if (c.session) harness.with_messaging_session();
    harness.script().answer("SendMessage", c.answer);
    // A fresh id per case keeps the row lookup below from finding another case's row.
    const std::string id = "local-refused-" + std::to_string(++n);
    harness.post(
        messages::SendMessageRequested{send_command("bob@refused", id, text_content("hi"))});
    ASSERT_TRUE(failures_reach(harness, 1));
    const auto failure = harness.events().of<events::MessageSendFailed>()[0];
    EXPECT_EQ(failure.message, c.failure);
    EXPECT_EQ(failure.restore_text, "hi");
    // The failure gives the text back to the composer but leaves the stored row as it was.
    EXPECT_EQ(stored("send_status", id), "Queued");
  }
}

TEST(SendMessageCommand, AttachmentsAreRefusedWhenTheUploadCannotTakeThem) {
  // 100 bytes, so the plaintext cases are measured as 100 and the legacy cases as 116, against
  // limits of 116 and 115.
  const std::string file = attachment_of("send-test/photo.jpg", 100);
  const struct {
    const char* chat;
    const char* mode;
    std::optional<std::uint64_t> limit;
    bool with_session;
    std::string path;
    std::string failure;  // empty: sent
  } cases[] = {
      // The legacy scheme's 16 bytes are what makes the file too large.
      {"bob@fits", "plaintext", 115, true, file, ""},
      {"bob@legacy-fits", "omemo_legacy", 116, true, file, ""},
      {"bob@legacy-too-big", "omemo_legacy", 115, true, file,
       "no compatible attachment transport is available"},
      {"bob@no-session", "plaintext", std::nullopt, false, file,
       "no compatible attachment transport is available"},
      {"bob@prefix", "plaintext", std::nullopt, true, "file://file://" + file, ""},
      {"bob@missing", "plaintext", std::nullopt, true, file + ".gone",
       "Could not read attachment: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    MessagingHarness harness;
    if (c.with_session) harness.with_messaging_session();
    // Set in the no-session case too, where it cannot be discovered: the refusal there comes from
    // the missing session and not from a missing service.
    harness.record().upload_service = tessarin_proto::ops::upload::UploadService{
        .jid = "upload.localhost", .max_file_size = c.limit};
    set_mode(c.chat, c.mode);
    const std::string id = "local-upload-" + std::to_string(++n);
    harness.post(messages::SendMessageRequested{
        send_command(c.chat, id, image_content(c.path, "caption " + std::to_string(n)))});
    if (c.failure.empty()) {
      ASSERT_TRUE(harness.script().wait_for("SendMessage " + id)) << c.chat;
      EXPECT_EQ(stored("send_status", id), "Queued");
      continue;
    }
    ASSERT_TRUE(failures_reach(harness, 1)) << c.chat;
    const auto failure = harness.events().of<events::MessageSendFailed>()[0];
    // A prefix match, since the missing file's message goes on with the system's own error text.
    EXPECT_TRUE(failure.message.starts_with(c.failure)) << failure.message;
    EXPECT_EQ(failure.restore_text, "caption " + std::to_string(n));
    // The refusal comes before the row is built, so nothing is stored for this id.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE uid = '" + id + "'"), 0);
  }
}

TEST(SendMessageCommand, CaptionsAndPreviewsStayOnTheRowOnlyWhereTheyTravelWithIt) {
  const std::string file = attachment_of("send-test/captioned.jpg", 10);
  const struct {
    const char* chat;
    const char* mode;
    bool image;
    // What the echoed row should hold, not what is sent: each image goes out with the caption
    // `see`, which stays on the row in the OMEMO 2 case and is cleared in the other two.
    std::string text, caption;
    // Whether the link preview stays on the row; the legacy mode drops it for text and image
    // alike.
    bool preview;
  } cases[] = {
      {"bob@cap-plain", "plaintext", true, "", "", true},
      {"bob@cap-legacy", "omemo_legacy", true, "", "", false},
      {"bob@cap-omemo2", "omemo2", true, "", "see", true},
      {"bob@text-legacy", "omemo_legacy", false, "https://a.example", "", false},
      {"bob@text-plain", "plaintext", false, "https://a.example", "", true},
  };
  MessagingHarness harness;
  harness.with_messaging_session();
  harness.record().upload_service = tessarin_proto::ops::upload::UploadService{.jid = "up"};
  // Number of echoes seen so far, which is also the index of the next one: the wait needs a count
  // above it, then the row is read at that index.
  std::size_t echoes = 0;
  for (const auto& c : cases) {
    set_mode(c.chat, c.mode);
    SendMessageCommand command =
        send_command(c.chat, std::string("local-") + c.chat,
                     c.image ? image_content(file, "see") : text_content("https://a.example"));
    command.link_metadata = tessarin_core::models::LinkMetadata{.title = "A"};
    harness.post(messages::SendMessageRequested{command});
    ASSERT_TRUE(rt::test_support::eventually(
        [&] { return harness.events().of<events::LocalMessageQueued>().size() > echoes; }));
    const auto row = harness.events().of<events::LocalMessageQueued>()[echoes++].message;
    EXPECT_EQ(row.text, c.text) << c.chat;
    EXPECT_EQ(row.caption, c.caption) << c.chat;
    EXPECT_EQ(row.link_metadata.has_value(), c.preview) << c.chat;
    EXPECT_EQ(row.encryption_state, std::string_view(c.mode) == "plaintext"
                                        ? tessarin_core::enums::MessageEncryptionState::Plaintext
                                        : tessarin_core::enums::MessageEncryptionState::Encrypted);
  }
}

TEST(SendMessageCommand, ALegacyChatGetsASharedContactAsACardFile) {
  MessagingHarness harness;
  harness.with_messaging_session();
  set_mode("bob@share-legacy", "omemo_legacy");
  // The name holds a comma and the local id below a slash, to exercise vCard escaping and the
  // cleaning of the file name.
  const OutgoingMessageContent::RosterShare share{.jid = *xmpp::BareJid::parse("carol@x"),
                                                  .name = "Carol, Dr",
                                                  .caption = "meet her",
                                                  .text = "xmpp:carol@x"};
  harness.post(messages::SendMessageRequested{
      send_command("bob@share-legacy", "local-share/1", OutgoingMessageContent{share})});
  ASSERT_TRUE(harness.script().wait_for("SendMessage local-share/1"));
  const auto sent = harness.record().copy(harness.record().sends)[0];
  const auto* contact = std::get_if<OutgoingMessageContent::Contact>(&sent.content.value);
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->msg_type, MessageType::Contact);
  EXPECT_EQ(contact->caption, "meet her");
  const std::filesystem::path card =
      tessarin_core::paths::generated_contact_cache_dir() / "local-share_1.vcf";
  EXPECT_EQ(contact->file_path, card.string());
  std::ifstream in(card, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carol\\, Dr\r\nIMPP:xmpp:carol@x\r\nEND:VCARD\r\n");
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return harness.events().of<events::LocalMessageQueued>().size() == 1; }));
  // The name is read back from the card with its escaping undone: `Carol\, Dr` in the file is
  // `Carol, Dr` on the row.
  EXPECT_EQ(harness.events().of<events::LocalMessageQueued>()[0].message.file_name, "Carol, Dr");

  // Elsewhere the share is sent as it is.
  harness.post(messages::SendMessageRequested{
      send_command("bob@share-plain", "local-share-2", OutgoingMessageContent{share})});
  // No mode was set for this chat, so it counts as plaintext and the share is not turned into a
  // file.
  ASSERT_TRUE(harness.script().wait_for("SendMessage local-share-2"));
  EXPECT_TRUE(std::holds_alternative<OutgoingMessageContent::RosterShare>(
      harness.record().copy(harness.record().sends)[1].content.value));
}

}  // namespace chat_send_test
}  // namespace
