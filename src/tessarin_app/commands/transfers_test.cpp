#include "tessarin_app/commands/transfers.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/messaging_test_support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace transfers_test {

namespace events = tessarin_proto::events;
namespace file_transfer = tessarin_session::actor::file_transfer;
namespace messages = tessarin_app::commands::messages;
namespace paths = tessarin_core::paths;
using tessarin_app::commands::CommandActor;
using tessarin_app::commands::completed_jingle_message;
using tessarin_app::commands::FileTransferLink;
using tessarin_app::commands::test_support::MessagingHarness;
using tessarin_core::enums::MessageType;
using tessarin_core::models::ChatId;
using tessarin_file_transfer::product::Phase;
using tessarin_file_transfer::product::Status;
using tessarin_file_transfer::product::TransportKind;
using tessarin_session::actor::test_support::query_texts;

// A bare JID: it serves as the account of the stored rows, and one test appends "/phone" to make
// it a full one.
constexpr const char* kTransferAccount = "alice@transfers";

// Leaves local_path unset, so even a Completed status yields no message until a test sets a path.
// The peer has no resource and is therefore its own chat id.
Status transfer(std::string sid, Phase phase, bool outgoing = false) {
  return Status{.sid = std::move(sid),
                .peer = "bob@transfers",
                .name = "photo.png",
                .media_type = "image/png",
                .total = 2048,
                .transferred = phase == Phase::Completed ? 2048u : 512u,
                .outgoing = outgoing,
                .transport = TransportKind::S5b,
                .phase = phase};
}

// A mono 16-bit WAV file of `frames` samples at `rate`.
void write_wav(const std::filesystem::path& file, int rate, int frames) {
  // sf_open does not create missing directories, and the recording's cache directory may not exist
  // yet.
  std::filesystem::create_directories(file.parent_path());
  SF_INFO info{.samplerate = rate, .channels = 1, .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16};
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  // A fatal assertion returns from this function only, which therefore has to return void; the
  // calling test runs on.
  ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
  // Silence is enough, because only the frame count and the rate are tested. With one channel,
  // samples and frames are the same number.
  std::vector<short> samples(static_cast<std::size_t>(frames), 0);
  sf_write_short(handle, samples.data(), frames);
  // Closing completes the header, so it must happen before the code under test reads the file's
  // length.
  sf_close(handle);
}

// Answers the user's answers to offers: accept succeeds, reject fails with a context.
class TransferStandIn : public rt::Actor<TransferStandIn> {
 public:
  base::Result<void> handle(file_transfer::AcceptFile m, Context&) {
    // Refusing an empty directory lets a test see that the directory reaches the actor.
    return m.directory.empty() ? base::fail("no directory") : base::ok();
  }
  base::Result<void> handle(file_transfer::RejectFile, Context&) {
    // Wraps a cause in a context, so a test can check which of the two texts gets back to the
    // caller.
    return base::Result<void>(base::fail("session-terminate failed")).context("no such offer");
  }
  base::Result<void> handle(file_transfer::CancelFile, Context&) { return base::ok(); }
};

// Keeps just the three event kinds that transfers publish, in order of arrival, so other events
// don't disturb a comparison.
std::vector<std::string> transfer_events(const MessagingHarness& harness) {
  return harness.events_among({"JingleTransferActive", "FileTransferUpdated", "MessageReceived"});
}

// Follows one incoming completion from the posted status to the events, the message row and the
// chat row.
TEST(TransferCommands, ACompletedTransferIsStoredAndItsMessagePrecedesTheFinalUpdate) {
  tessarin_core::test_support::TempDir dir;
  const auto file = dir / "photo.png";
  tessarin_core::test_support::write_text(file, "png bytes");
  MessagingHarness harness;
  harness.set_account(kTransferAccount);
  Status done = transfer("sid-done", Phase::Completed);
  done.local_path = file;
  harness.post(file_transfer::TransferStatus{.status = done});
  // The transfer update is published last, so once it is there the message event can be read
  // without another wait.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::FileTransferUpdated>().empty(); }));
  // The first event comes from the handler itself, the other two from the completion task after
  // the database work.
  EXPECT_EQ(
      transfer_events(harness),
      (std::vector<std::string>{"JingleTransferActive", "MessageReceived", "FileTransferUpdated"}));
  // A completed transfer no longer counts as active.
  EXPECT_FALSE(harness.events().of<events::JingleTransferActive>().at(0).active);
  const auto received = harness.events().of<events::MessageReceived>().at(0).message;
  EXPECT_EQ(received.id, "jingle-sid-done");
  EXPECT_EQ(received.chat_id.str(), "bob@transfers");
  // For an incoming transfer the sender is the peer, not the account.
  EXPECT_EQ(received.sender_str(), "bob@transfers");
  EXPECT_EQ(received.msg_type, MessageType::Image);
  EXPECT_EQ(received.media_path, "file://" + file.string());
  EXPECT_EQ(received.jingle_transport, "s5b");
  EXPECT_TRUE(received.is_peer_to_peer);
  EXPECT_FALSE(received.is_outgoing);
  const auto update = harness.events().of<events::FileTransferUpdated>().at(0);
  EXPECT_TRUE(update.incoming);
  EXPECT_EQ(update.phase, "completed");
  EXPECT_EQ(update.local_path, file.string());
  // The message is looked up under its derived id, "jingle-" plus the session id.
  EXPECT_EQ(query_texts("SELECT msg_type || ' ' || chat_id FROM messages WHERE account = '" +
                        std::string(kTransferAccount) + "' AND uid = 'jingle-sid-done'"),
            "Image bob@transfers");
  // Shows that the completion also recorded the chat, which this account had no other reason to
  // have.
  EXPECT_EQ(
      query_texts("SELECT id FROM chats WHERE account = '" + std::string(kTransferAccount) + "'"),
      "bob@transfers");
}

// The ids of the transfer updates, once one of `last` has arrived: the bus delivers the events
// in the order they were published, so every update published before it has arrived too.
std::vector<std::string> update_ids_through(const MessagingHarness& harness,
                                            const std::string& last) {
  std::vector<std::string> ids;
  const bool arrived = rt::test_support::eventually([&] {
    // Each poll rebuilds the list from all events so far; without the clear, earlier ids would be
    // repeated.
    ids.clear();
    for (const auto& update : harness.events().of<events::FileTransferUpdated>()) {
      ids.push_back(update.id);
    }
    return std::find(ids.begin(), ids.end(), last) != ids.end();
  });
  // Does not abort: the ids collected so far are still returned, so the caller's comparison shows
  // what was missing.
  EXPECT_TRUE(arrived) << last;
  return ids;
}

// Waits until the command actor has handled what was posted and what that made it send itself
// (a replay is a status the actor sends itself): the second request queues behind those.
void settle(MessagingHarness& harness) {
  (void)harness.send(messages::RequestSelfPresence{});
  (void)harness.send(messages::RequestSelfPresence{});
}

// Settles first, so the field is read after the posted requests have taken effect, and reads it
// through on_actor instead of touching the actor's state from the test.
bool keeps_status(MessagingHarness& harness) {
  settle(harness);
  return harness.on_actor([](CommandActor& a) { return a.last_transfer_status.has_value(); });
}

// Walks one actor through the life of its kept status: replaced, replayed, dismissed and cleared.
// The steps build on each other, and the growing list of update ids records each republished
// status.
TEST(TransferCommands, TheLatestUnfinishedStatusIsKeptReplayedForItsChatAndDismissed) {
  MessagingHarness harness;
  harness.post(file_transfer::TransferStatus{.status = transfer("sid-a", Phase::Offered)});
  // A failure is kept like a running transfer, so sid-b takes the place of sid-a.
  Status failed = transfer("sid-b", Phase::Failed);
  failed.error = "peer went away";
  // An unset transport must come out as empty text.
  failed.transport = std::nullopt;
  harness.post(file_transfer::TransferStatus{.status = failed});
  EXPECT_EQ(update_ids_through(harness, "sid-b"), (std::vector<std::string>{"sid-a", "sid-b"}));
  const auto updates = harness.events().of<events::FileTransferUpdated>();
  EXPECT_EQ(updates[0].phase, "offered");
  EXPECT_EQ(updates[0].transport, "s5b");
  EXPECT_EQ(updates[1].phase, "failed");
  EXPECT_EQ(updates[1].transport, "");
  EXPECT_EQ(updates[1].error, "peer went away");
  // Offered counts as active and Failed does not, which pins the enum order that the handler's
  // comparison relies on.
  const auto active = harness.events().of<events::JingleTransferActive>();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_TRUE(active[0].active);
  EXPECT_FALSE(active[1].active);

  // Only the one-to-one chat of the kept transfer sees it again.
  for (const char* chat : {"carol@transfers", "room@muc.transfers/bob", "bob@transfers"}) {
    // The kept status is sid-b with bob@transfers, so the first two requests are ignored and the
    // third alone causes a replay.
    harness.post(messages::ReplayJingleFileRequested{.chat_id = *ChatId::from_str(chat)});
  }
  // The replay is a message the actor sends to itself; without this wait sid-c could be handled
  // before the replayed sid-b and change the expected order.
  settle(harness);
  // Serves as a marker: updates arrive in order, so a wrongly replayed status would show up before
  // sid-c.
  harness.post(file_transfer::TransferStatus{.status = transfer("sid-c", Phase::Transferring)});
  EXPECT_EQ(update_ids_through(harness, "sid-c"),
            (std::vector<std::string>{"sid-a", "sid-b", "sid-b", "sid-c"}));

  // sid-c is kept by now, so dismissing the older sid-a must change nothing.
  harness.post(messages::DismissJingleFileRequested{.session_id = "sid-a"});
  EXPECT_TRUE(keeps_status(harness));
  harness.post(messages::DismissJingleFileRequested{.session_id = "sid-c"});
  EXPECT_FALSE(keeps_status(harness));
  // Nothing is kept any more. A replay here would put a second sid-c into the list compared below.
  harness.post(messages::ReplayJingleFileRequested{.chat_id = *ChatId::from_str("bob@transfers")});
  settle(harness);

  // A completion of any transfer clears the kept status, even without a file to store.
  harness.post(file_transfer::TransferStatus{.status = transfer("sid-d", Phase::Negotiating)});
  // Has no local path, so its completion publishes the update but stores and announces no message.
  harness.post(file_transfer::TransferStatus{.status = transfer("sid-e", Phase::Completed)});
  EXPECT_EQ(update_ids_through(harness, "sid-e"),
            (std::vector<std::string>{"sid-a", "sid-b", "sid-b", "sid-c", "sid-d", "sid-e"}));
  EXPECT_FALSE(keeps_status(harness));
  EXPECT_TRUE(harness.events().of<events::MessageReceived>().empty());
}

TEST(TransferCommands, AnswersToOffersGoToTheTransferActorOrFailWithoutOne) {
  MessagingHarness harness;
  const auto accept = [&](std::string directory) {
    return harness.send(messages::AcceptJingleFileRequested{.session_id = "sid",
                                                            .directory = std::move(directory)});
  };
  const auto reject = [&] {
    return harness.send(messages::RejectJingleFileRequested{.session_id = "sid"});
  };
  const auto cancel = [&] {
    return harness.send(messages::CancelJingleFileRequested{.session_id = "sid"});
  };
  // The outer result is the harness's delivery, which succeeds; the inner one is the handler's
  // verdict, which fails because the actor holds no link yet.
  for (const auto& answer : {accept("/tmp"), reject(), cancel()}) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().message(), "Jingle is unavailable");
  }

  rt::Arbiter transfers("app-test-transfers");
  auto stand_in = rt::start<TransferStandIn>(transfers.executor());
  // Set from within the actor, which owns the field.
  harness.on_actor([&](CommandActor& a) { a.file_transfer = FileTransferLink::of(stand_in); });
  EXPECT_TRUE(accept("/downloads").value().has_value());
  EXPECT_EQ(accept("").value().error().message(), "no directory");
  // Even to_string() shows the context alone: the helper rebuilds the error from its message, so
  // "session-terminate failed" is left behind.
  EXPECT_EQ(reject().value().error().to_string(), "no such offer");
  EXPECT_TRUE(cancel().value().has_value());
}

// Both fields must be forgotten when the connection ends and when a full JID is bound, but not
// when the announced JID has no resource.
TEST(TransferCommands, DisconnectAndANewBindingForgetTheTransferActorAndTheKeptStatus) {
  MessagingHarness harness;
  harness.subscribe();
  rt::Arbiter transfers("app-test-transfers-bind");
  auto stand_in = rt::start<TransferStandIn>(transfers.executor());
  // Fills both fields again before each part, since a forget empties them together.
  const auto keep = [&] {
    harness.on_actor([&](CommandActor& a) {
      a.file_transfer = FileTransferLink::of(stand_in);
      a.last_transfer_status = transfer("sid", Phase::Transferring);
    });
  };
  const auto kept = [&] {
    return harness.on_actor([](CommandActor& a) {
      return a.file_transfer.has_value() && a.last_transfer_status.has_value();
    });
  };
  keep();
  harness.publish(events::ConnectionChanged{.connected = false});
  // The "or" makes this strict: a single field left behind would fail the test.
  EXPECT_FALSE(harness.on_actor([](CommandActor& a) {
    return a.file_transfer.has_value() || a.last_transfer_status.has_value();
  }));
  keep();
  auto& log = base::log::LogCapture::instance();
  // Marks the end of the log, so that only lines written from here on can satisfy the search
  // below.
  const std::size_t first_line = log.size();
  // This JID has no "/resource" part, so no new link replaces the old one: both fields stay and a
  // warning is logged.
  harness.publish(events::ConnectionChanged{.connected = true, .jid = kTransferAccount});
  EXPECT_TRUE(kept());
  bool warned = false;
  for (const auto& line : log.lines_since(first_line)) {
    warned = warned || line.find("Jingle coordinator unavailable: bound full JID missing") !=
                           std::string::npos;
  }
  EXPECT_TRUE(warned);
  // With the resource appended the JID is full, and the state of the earlier binding is dropped.
  harness.publish(events::ConnectionChanged{.connected = true,
                                            .jid = std::string(kTransferAccount) + "/phone"});
  EXPECT_FALSE(harness.on_actor([](CommandActor& a) {
    return a.file_transfer.has_value() || a.last_transfer_status.has_value();
  }));
}

// Covers the outgoing path: the file is moved first, and both events must then name its new place.
TEST(TransferCommands, ASentRecordingMovesBelowTheChatsSentMediaAndTheMessageNamesItThere) {
  const auto recording = paths::outgoing_audio_cache_dir() / "voice-1.wav";
  // 12800 frames at 8000 Hz are 1.6 seconds, which rounds to the duration "2" expected below.
  write_wav(recording, 8000, 12800);
  MessagingHarness harness;
  harness.set_account(kTransferAccount);
  Status sent = transfer("sid-voice", Phase::Completed, true);
  sent.name = "voice-1.wav";
  sent.media_type = "audio/wav";
  // The other transport kind, so that the "ibb" text is covered as well.
  sent.transport = TransportKind::Ibb;
  sent.local_path = recording;
  harness.post(file_transfer::TransferStatus{.status = sent});
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return !harness.events().of<events::FileTransferUpdated>().empty(); }));
  // The target lies in the media directory of the peer's chat, below "sent", under the unchanged
  // file name.
  const auto moved = paths::remote_media_cache_dir("bob@transfers") / "sent" / "voice-1.wav";
  EXPECT_TRUE(std::filesystem::is_regular_file(moved));
  // The recording is moved, not copied, so the source must be gone.
  EXPECT_FALSE(std::filesystem::exists(recording));
  EXPECT_EQ(harness.events().of<events::FileTransferUpdated>().at(0).local_path, moved.string());
  const auto message = harness.events().of<events::MessageReceived>().at(0).message;
  EXPECT_EQ(message.media_path, paths::file_url(moved));
  // For an outgoing transfer the sender is the own account.
  EXPECT_EQ(message.sender_str(), kTransferAccount);
  EXPECT_TRUE(message.is_outgoing);
  EXPECT_EQ(message.read_receipt, tessarin_core::enums::ReadReceipt::Sent);
  EXPECT_EQ(message.msg_type, MessageType::Audio);
  EXPECT_EQ(message.duration, "2");
  EXPECT_EQ(message.jingle_transport, "ibb");
}

TEST(CompletedJingleMessage, AudioDurationsRoundToWholeSecondsOfWavFilesOnly) {
  struct Case {
    const char* name;
    int frames;  // at 1000 Hz; negative: not a WAV file
    const char* duration;
  };
  // At 1000 Hz the rounding adds 500 frames: 1400 gives 1900 / 1000 = 1, 1600 gives 2100 / 1000 =
  // 2, and 400 gives 900 / 1000 = 0, which is shown as no duration.
  const Case cases[] = {{"1.4s.wav", 1400, "1"},
                        {"1.6s.wav", 1600, "2"},
                        {"0.4s.wav", 400, ""},
                        {"voice.ogg", -1, ""}};
  tessarin_core::test_support::TempDir dir;
  for (const Case& c : cases) {
    const auto file = dir / c.name;
    if (c.frames < 0) {
      tessarin_core::test_support::write_text(file, "OggS not a wave");
    } else {
      write_wav(file, 1000, c.frames);
    }
    Status status = transfer("sid", Phase::Completed);
    // Both types count as audio, so the length is looked up in each case and the file's content
    // decides whether there is one.
    status.media_type = c.frames < 0 ? "audio/ogg" : "audio/wav";
    status.local_path = file;
    const auto message = completed_jingle_message(status, kTransferAccount, "s5b");
    // A missing duration must not suppress the message itself.
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(message->duration, c.duration) << c.name;
  }
}

TEST(CompletedJingleMessage, TheMediaTypeChoosesTheKindAndOnlyAStoredCompletionGivesAMessage) {
  // The last entry lacks the slash and so must not be taken for audio.
  const std::pair<const char*, MessageType> kinds[] = {{"image/png", MessageType::Image},
                                                       {"video/mp4", MessageType::Video},
                                                       {"audio/ogg", MessageType::Audio},
                                                       {"application/pdf", MessageType::Document},
                                                       {"audio", MessageType::Document}};
  for (const auto& [media_type, kind] : kinds) {
    Status status = transfer("sid", Phase::Completed, true);
    status.media_type = media_type;
    // The file need not exist: the builder doesn't check for it, and for the audio type no length
    // can be read, so the duration stays empty.
    status.local_path = "/nowhere/file";
    const auto message = completed_jingle_message(status, kTransferAccount, "s5b");
    ASSERT_TRUE(message.has_value()) << media_type;
    EXPECT_EQ(message->msg_type, kind) << media_type;
    EXPECT_EQ(message->duration, "") << media_type;
  }
  // From here on each case breaks one condition and expects no message; in this first one the
  // local path is missing.
  Status status = transfer("sid", Phase::Completed);
  EXPECT_FALSE(completed_jingle_message(status, kTransferAccount, "s5b"));
  status.local_path = "/nowhere/file";
  // Not a valid JID, so no chat id can be made from it.
  status.peer = "not a jid@@";
  EXPECT_FALSE(completed_jingle_message(status, kTransferAccount, "s5b"));
  // Restores the valid peer, so that the failed phase is the one reason left for the refusal.
  status.peer = "bob@transfers";
  status.phase = Phase::Failed;
  EXPECT_FALSE(completed_jingle_message(status, kTransferAccount, "s5b"));
}

}  // namespace transfers_test
}  // namespace
