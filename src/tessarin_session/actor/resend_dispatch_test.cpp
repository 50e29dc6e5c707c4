// The resend of stranded sends on a real database file: each row of a batch comes back to the
// session as a send of its own, oldest first across text and media, a media row whose file is
// gone fails instead, and a row that cannot be rebuilt stays as it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tessarin_core/test_support.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace resend_dispatch_test {

using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::MessageType;
using tessarin_data::db::message::ResendBatch;
using tessarin_data::db::message::StuckQueuedMedia;
using tessarin_data::db::message::StuckQueuedMessage;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using State = ConnectionState;

// The SQL texts of the first test spell this account out again, so a change here must be made
// there too.
constexpr std::string_view kAccount = "resend@dispatch.lit";

// `order` is the row's place in the common queue of text and media; `duration` is the stored text,
// which only the voice rows here fill in.
StuckQueuedMedia media_row(std::string uid, MessageType type, std::string path, std::int64_t order,
                           std::string duration = {}) {
  return StuckQueuedMedia{.uid = std::move(uid),
                          .chat_id = xmpp::Jid::parse("peer@dispatch.lit").value(),
                          .msg_type = type,
                          .media_path = std::move(path),
                          .duration = std::move(duration),
                          .queue_order = order};
}

// By queue order the batch reads: empty uid (1), gone (2), spot (3), m5 (5), dir (6), t7 (7). The
// first three never reach the session as sends, which leaves m5, dir and t7. The text rows are
// pushed first, so sending one list after the other would put t7 in front and fail.
TEST(ResendDispatch, RowsComeBackOldestFirstAndAMissingFileFailsItsRow) {
  tessarin_core::test_support::TempDir files;
  const std::string photo = (files / "photo.jpg").string();
  std::ofstream(photo) << "jpeg";
  std::filesystem::create_directory(files / "folder");
  // Only the two rows whose send status is checked need to exist in the table. Their ts values, 1
  // and 2, fix the order of the final query.
  test_support::exec(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, msg_type, body, ts)"
      " VALUES ('resend@dispatch.lit', 'gone', 'peer@dispatch.lit', 1, 'Queued', 'Document', '',"
      " 1), ('resend@dispatch.lit', 'spot', 'peer@dispatch.lit', 1, 'Queued', 'Location', '', 2)");

  ResendBatch batch;
  batch.text.push_back({.uid = "t7",
                        .chat_id = xmpp::Jid::parse("peer@dispatch.lit").value(),
                        .body = "seven",
                        .queue_order = 7});
  // Without a uid this row cannot become a send, although it is the oldest; it must not stop the
  // rows after it.
  batch.text.push_back(
      {.uid = "", .chat_id = xmpp::Jid::parse("peer@dispatch.lit").value(), .queue_order = 1});
  batch.media.push_back(media_row("m5", MessageType::Image, photo, 5));
  // A folder stands where the file should be: the path exists, so the row is sent and not failed.
  batch.media.push_back(media_row("dir", MessageType::Voice, (files / "folder").string(), 6, "12"));
  batch.media.push_back(media_row("gone", MessageType::Document, (files / "none").string(), 2));
  // The photo does exist, so it is the Location type that keeps this row from being rebuilt, and
  // its status must stay Queued.
  batch.media.push_back(media_row("spot", MessageType::Location, photo, 3));

  SessionHarness session;
  // Set before the dispatch starts, so that the sends are held where the test can read them.
  session.on_actor([](XmppActor& actor) { actor.set_state(State{State::Suspended{false}}); });
  auto dispatching = bootstrap::dispatch_resend_batch(std::move(batch), std::string(kAccount),
                                                      session.address(), test_support::database());
  rt::test_support::block_on(session.executor(), std::move(dispatching));
  // Suspended, the session holds each send in its offline queue in arrival order.
  std::vector<std::string> held;
  // The end of the dispatch does not mean that the session has handled what it was sent, so the
  // queue is polled until it holds three sends.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    held = session.on_actor([](XmppActor& actor) {
      std::vector<std::string> ids;
      for (const auto& c : actor.send_queues.pending_sends) ids.push_back(c.local_id.str());
      return ids;
    });
    return held.size() == 3;
  }));
  EXPECT_THAT(held, ElementsAre("m5", "dir", "t7"));
  // Reads gone first, then spot: the missing file turned its row to Failed, the other row was left
  // alone.
  EXPECT_EQ(test_support::query_texts("SELECT send_status FROM messages WHERE account ="
                                      " 'resend@dispatch.lit' ORDER BY ts"),
            "Failed|Queued");
}

// The whole text has to be a number: "1.5" gives 0 and not 1, and a leading space is not skipped.
// One sign is accepted, plus included, which std::from_chars alone would refuse. 4294967296 is
// beyond the 32-bit range and gives 0 as well.
TEST(ResendDispatch, AVoiceRowsDurationIsASignedDecimalOrZero) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"12", 12}, {"-3", -3}, {"+7", 7}, {"1.5", 0}, {"", 0}, {"4294967296", 0}, {" 3", 0}};
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    // The test creates no file at this path: the command is built from the row's values alone.
    auto command = bootstrap::new_media_resend_command(
        media_row("v", MessageType::Voice, "/x.ogg", 1, text), std::string(kAccount));
    ASSERT_TRUE(command);
    const auto* audio = std::get_if<OutgoingMessageContent::Audio>(&command->content.value);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->duration_seconds, seconds);
    EXPECT_EQ(audio->msg_type, MessageType::Voice);
  }
}

}  // namespace resend_dispatch_test
}  // namespace
}  // namespace tessarin_session::actor
