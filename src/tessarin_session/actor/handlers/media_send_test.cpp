// The media send's bookkeeping on real database files: failures count attempts only on a row
// still on its way and give up once (the third failure, or the file gone), the echo of a sent
// media message leaves the row's send state to delivery tracking, a sent voice recording moves
// into the media cache, and only the contact card made for the send is deleted.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessarin_core/paths.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/handlers/media_send.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace media_send_test {

namespace fs = std::filesystem;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_proto::events::MessageMediaUpdated;
using tessarin_proto::events::MessageSendFailed;
using tessarin_proto::events::MucBodySent;
using tessarin_proto::ops::send::SendOutcome;
using tessarin_proto::ops::upload::UploadedShare;
using test_support::exec;
using test_support::query_texts;
using test_support::SessionHarness;

constexpr std::string_view kAccount = "me@media.lit";
constexpr std::string_view kChat = "peer@media.lit";

// Inserts an outgoing image row for the test account. The extra columns and values are spliced in
// directly after the last fixed ones, so each must begin with a comma and both must list the same
// number of entries, as in ", sm_seq" with ", 7".
void media_row(std::string_view uid, std::string_view status, int attempts,
               std::string_view extra_columns = "", std::string_view extra_values = "") {
  exec(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt,"
      " send_attempts, msg_type, body, ts{}) VALUES ('{}', '{}', '{}', 1, '{}', 'None', {},"
      " 'Image', '', 1{})",
      extra_columns, kAccount, uid, kChat, status, attempts, extra_values));
}

// Gives status and attempt count as one string, such as "Queued/1", so that a single comparison
// covers both.
std::string row(std::string_view uid) {
  return query_texts(fmt::format(
      "SELECT send_status || '/' || send_attempts FROM messages WHERE account = '{}' AND"
      " uid = '{}'",
      kAccount, uid));
}

// The stream is a temporary that closes at the end of its statement, so the content is on disk
// before the path is returned.
fs::path write_file(const fs::path& file, std::string_view content = "bytes") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
  return file;
}

template <class Content>
SendMessageCommand command(std::string_view uid, const fs::path& file) {
  Content content;
  content.file_path = file.native();
  return SendMessageCommand{.chat_id = ChatId::from_str(kChat).value(),
                            .local_id = LocalMessageId::from_string(std::string(uid)).value(),
                            .account = std::string(kAccount),
                            .content = {std::move(content)}};
}

// Drives settle_media_send directly with a made-up upload result, so no upload takes place. The
// context names no session actor, and the success path then skips the transfer accounting.
class MediaSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sender, outbound] = tessarin_proto::transport::XmppSender::channel();
    // Keeps the receiving end of the channel alive for the whole test.
    outbound_.emplace(std::move(outbound));
    ctx_.emplace(ops::send::SendFlowCtx{
        .sender = std::move(sender),
        .session = rt::Recipient<messages::RequeuePendingSend>(session_.address()),
        .account = std::string(kAccount),
        .bus = session_.bus(),
    });
  }

  // Blocks until the settling coroutine has finished. The echo's detached store task is not part
  // of that, so a test that reads the stored echo has to wait for it.
  SendOutcome settle(SendMessageCommand command, base::Result<UploadedShare> sent) {
    return rt::test_support::block_on(
        session_.executor(),
        handlers::settle_media_send(*ctx_, std::move(command), "", std::move(sent)));
  }

  // Every event published before this call has been recorded once it returns.
  void drain_events() {
    // The number makes each marker unique, so a marker recorded by an earlier drain cannot end
    // this wait too soon. The method relies on the bus delivering events in the order they were
    // published.
    const std::string marker = fmt::format("marker-{}", ++markers_);
    session_.bus().do_send(
        tessarin_proto::events::PublishEvent::from(MucBodySent{.room_jid = marker}));
    ASSERT_TRUE(session_.wait_for_events([&](const auto& events) {
      return std::ranges::any_of(events.template of<MucBodySent>(),
                                 [&](const MucBodySent& e) { return e.room_jid == marker; });
    }));
  }

  // Counts the notices since the fixture was set up, so a test with several cases has to compare
  // against an earlier count.
  std::size_t failures() { return session_.events().of<MessageSendFailed>().size(); }

  // Declared first and so destroyed last: the directory outlives the session.
  tessarin_core::test_support::TempDir dir_;
  SessionHarness session_;
  std::optional<rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem>> outbound_;
  std::optional<ops::send::SendFlowCtx> ctx_;
  int markers_ = 0;
};

// Follows one row through the whole retry limit. Each failure adds one to the count: 1 and 2 are
// within the limit and return the row to 'Queued', while 3 exceeds it and ends in 'Failed' with
// the single notice.
TEST_F(MediaSendTest, TwoFailuresRequeueSilentlyAndTheThirdFailsOnce) {
  const fs::path file = write_file(dir_.path() / "photo.jpg");
  media_row("thrice", "Processing", 0);
  const std::pair<SendOutcome, std::string> expected[] = {
      {SendOutcome::Deferred, "Queued/1"},
      {SendOutcome::Deferred, "Queued/2"},
      {SendOutcome::Failed, "Failed/3"},
  };
  for (const auto& [outcome, state] : expected) {
    // The sweep claims the row again before each attempt.
    exec("UPDATE messages SET send_status = 'Processing' WHERE uid = 'thrice'");
    EXPECT_EQ(settle(command<OutgoingMessageContent::Image>("thrice", file),
                     base::fail("upload slot refused")),
              outcome);
    EXPECT_EQ(row("thrice"), state);
    // Needed before the count is checked: without it a wrongly published notice could still be on
    // its way, and the expected zero would hold by accident.
    drain_events();
    EXPECT_EQ(failures(), outcome == SendOutcome::Failed ? 1u : 0u);
  }
  const auto failed = session_.events().of<MessageSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].chat_id, kChat);
  // The notice carries the text of the error that ended the last attempt.
  EXPECT_EQ(failed[0].message, "upload slot refused");
  EXPECT_TRUE(failed[0].restore_text.empty());
}

TEST_F(MediaSendTest, AFailureChangesOnlyARowStillOnItsWayAndAGoneFileFailsAtOnce) {
  const fs::path present = write_file(dir_.path() / "present.jpg");
  const fs::path gone = dir_.path() / "gone.jpg";
  // `attempts` is the count before the failure, `after` the row's state and count once it is
  // settled, and `notice` tells whether the user hears of it.
  struct MediaFailureCase {
    std::string uid;
    std::string status;
    int attempts;
    bool file_present;
    SendOutcome outcome;
    std::string after;
    bool notice;
  };
  // The first two rows are on their way without a file: they fail at once and keep their counts of
  // 0 and 1, since nothing is counted on that path. The other four have already left that state
  // and must stay as they are. With a file present they stop at the attempt count, which finds no
  // row; with the file gone they stop at the move to 'Failed', which changes none.
  const MediaFailureCase cases[] = {
      {"pending-gone", "Pending", 0, false, SendOutcome::Failed, "Failed/0", true},
      {"processing-gone", "Processing", 1, false, SendOutcome::Failed, "Failed/1", true},
      {"sent-meanwhile", "None", 0, true, SendOutcome::Deferred, "None/0", false},
      {"sent-gone", "None", 0, false, SendOutcome::Deferred, "None/0", false},
      {"put-back", "Queued", 1, true, SendOutcome::Deferred, "Queued/1", false},
      {"given-up", "Failed", 3, false, SendOutcome::Deferred, "Failed/3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    media_row(c.uid, c.status, c.attempts);
    // Notices add up over the cases, so each case looks at the difference.
    const std::size_t before = failures();
    EXPECT_EQ(settle(command<OutgoingMessageContent::Image>(c.uid, c.file_present ? present : gone),
                     base::fail("upload failed")),
              c.outcome);
    EXPECT_EQ(row(c.uid), c.after);
    drain_events();
    EXPECT_EQ(failures() - before, c.notice ? 1u : 0u);
  }
}

TEST_F(MediaSendTest, TheEchoLeavesTheSendStateToDeliveryTrackingAndTheRecordingMoves) {
  // The file lies in the outgoing audio directory, as a recording made for sending would, so the
  // settling moves it instead of leaving it in place.
  const fs::path recording =
      write_file(tessarin_core::paths::outgoing_audio_cache_dir() / "note.wav", "RIFF");
  // Starts with two failed attempts and with stream fields set, so the checks below can tell what
  // the echo overwrites from what it leaves alone.
  media_row("voice", "Pending", 2, ", sm_stream_id, sm_seq", ", 's1', 7");
  SendMessageCommand voice{
      .chat_id = ChatId::from_str(kChat).value(),
      .local_id = LocalMessageId::from_string("voice").value(),
      .account = std::string(kAccount),
      .content = {OutgoingMessageContent::Audio{.file_path = "file://" + recording.native(),
                                                .duration_seconds = 3}}};
  UploadedShare share{.size = 4,
                      .url = "https://upload.media.lit/f/note.wav",
                      .file_name = "note.wav",
                      .content_type = "audio/wav"};
  EXPECT_EQ(settle(voice, share), SendOutcome::Sent);
  // The echo is stored by a task of its own.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    // The row is inserted without media_meta, so the comparison yields NULL and not 1 until the
    // echo has been written. This makes it a sign that the store task has updated the row.
    return query_texts(
               "SELECT media_meta LIKE '%upload.media.lit%' FROM messages WHERE uid ="
               " 'voice'") == "1";
  }));
  // Reading the expected string in order: status, receipt, stream id and sequence number survive
  // the echo; the attempts drop from 2 to 0; and the type changes from the inserted 'Image' to
  // 'Audio', which shows that the echo did replace the row's content.
  EXPECT_EQ(query_texts("SELECT send_status || '/' || read_receipt || '/' || sm_stream_id || '/'"
                        " || sm_seq || '/' || send_attempts || '/' || msg_type FROM messages"
                        " WHERE uid = 'voice'"),
            "Pending/None/s1/7/0/Audio");
  EXPECT_FALSE(fs::exists(recording));
  drain_events();
  const auto updates = session_.events().of<MessageMediaUpdated>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].update.message_id, "voice");
  // The event carries a file URL, so the scheme is cut off before the path is looked up on disk.
  const std::string cached = updates[0].update.media_path.substr(std::string("file://").size());
  EXPECT_TRUE(fs::exists(cached)) << cached;
  EXPECT_EQ(session_.events().of<tessarin_proto::events::LocalMessageQueued>().size(), 1u);
}

// Each case sends a contact successfully and differs in where its file lies and what it is called.
TEST_F(MediaSendTest, OnlyTheContactCardMadeForTheSendIsDeleted) {
  const fs::path cards = tessarin_core::paths::generated_contact_cache_dir();
  struct CardCase {
    std::string uid;
    fs::path file;
    bool deleted;
  };
  // The first case meets all the conditions for deletion. The others each break one: a stem that
  // is not the message id, another extension, or a parent directory that is not the card
  // directory. "card-climbs" has the parent ".." below the card directory, and "card-nested" has
  // "sub"; neither equals the directory itself.
  const CardCase cases[] = {
      {"card-own", cards / "card-own.vcf", true},
      {"card-other-stem", cards / "someone-else.vcf", false},
      {"card-other-ext", cards / "card-other-ext.txt", false},
      {"card-elsewhere", dir_.path() / "card-elsewhere.vcf", false},
      {"card-climbs", cards / ".." / "card-climbs.vcf", false},
      {"card-nested", cards / "sub" / "card-nested.vcf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    write_file(c.file, "BEGIN:VCARD");
    media_row(c.uid, "Pending", 0);
    UploadedShare share{.size = 11, .url = "https://upload.media.lit/f/" + c.uid + ".vcf"};
    EXPECT_EQ(settle(command<OutgoingMessageContent::Contact>(c.uid, c.file), share),
              SendOutcome::Sent);
    // The deletion is awaited before the settling returns, so the file can be checked straight
    // away.
    EXPECT_EQ(!fs::exists(c.file), c.deleted);
  }
}

}  // namespace media_send_test
}  // namespace
}  // namespace tessarin_session::actor
