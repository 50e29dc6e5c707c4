// Beside composing, on a real actor system: the preview of the link being typed, the controls
// of peer-to-peer transfers with their test files, and live-location shares started, updated
// and stopped from the chat.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <unistd.h>
#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connected_view.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/geoloc.hpp"

namespace tessarin_test::chatview {
namespace {
namespace chat_view_extras_test {

using tessarin_test::bridge::pump_until;
namespace models = tessarin_core::models;
namespace fs = std::filesystem;
using Content = tessarin_core::controller::OutgoingMessageContent;

constexpr const char* kAlice = "alice@example.org";

// Binary mode keeps the bytes as they are, so offsets into the text hold. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sends the stand-in got, once there are `count`.
std::vector<tessarin::gui::chat_view::messages::SendMessageRequested> sends(ConnectedView& c,
                                                                            std::size_t count) {
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(c.stand_in.state->mutex);
    return c.stand_in.state->sends.size() >= count;
  }));
  std::lock_guard lock(c.stand_in.state->mutex);
  return c.stand_in.state->sends;
}

// Builds the complete map that linkPreviewFetched carries, so comparing it also catches stale
// fields, such as a title left over from an earlier link.
QVariantMap preview_state(bool loading, bool success, const QString& title = "",
                          const QString& thumbnail = "") {
  return {{"loading", loading}, {"success", success}, {"about", ""},
          {"title", title},     {"description", ""},  {"thumbnail", thumbnail}};
}

TEST(ChatViewLinkPreview, OneFetchPerLinkAndOnlyTheCurrentLinksAnswer) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.stand_in.state->preview = {.title = "Example", .success = true};
  QSignalSpy states(c.view.get(), &TessarinChatView::linkPreviewFetched);

  // No link: nothing fetched, nothing shown.
  c.view->fetchLinkPreview("no link here, http://plain.example.org either");
  // The text holds an http address, yet one empty state is emitted and no fetch is recorded for
  // it: a plain http link does not count.
  ASSERT_EQ(states.count(), 1);
  EXPECT_EQ(states.at(0).at(0).toMap(), preview_state(false, false));

  // The first link while typing on; then another before the first answer is in.
  c.view->fetchLinkPreview("see https://one.example.org/a");
  // The text has changed but the link has not, so the loading state is emitted again without a
  // second fetch.
  c.view->fetchLinkPreview("see https://one.example.org/a and more");
  c.view->fetchLinkPreview("now https://two.example.org/b");
  // Five states are the empty one, three loading ones and a single answer, although two links were
  // fetched.
  EXPECT_TRUE(pump_until([&] { return states.count() == 5; }));
  // Gives a late answer for the first link time to arrive; the count is then checked again and
  // must still be five.
  c.settle();
  EXPECT_EQ(c.stand_in.state->lines_starting("FetchLinkPreviewRequested"),
            (std::vector<std::string>{"FetchLinkPreviewRequested https://one.example.org/a",
                                      "FetchLinkPreviewRequested https://two.example.org/b"}));
  // loading, loading again, loading for the second link, then only the second answer: the
  // thumbnail is empty and the preview still shows.
  ASSERT_EQ(states.count(), 5);
  EXPECT_EQ(states.at(1).at(0).toMap(), preview_state(true, false));
  EXPECT_EQ(states.at(2).at(0).toMap(), preview_state(true, false));
  EXPECT_EQ(states.at(4).at(0).toMap(), preview_state(false, true, "Example", ""));

  // A text send takes the preview along and clears it.
  c.view->sendTextMessage("now https://two.example.org/b", {}, {}, false);
  // Index 5 is the sixth state, emitted during the send itself, so the preview is gone from the
  // screen before the command arrives.
  EXPECT_EQ(states.at(5).at(0).toMap(), preview_state(false, false));
  auto sent = sends(c, 1);
  ASSERT_TRUE(sent[0].command.link_metadata);
  EXPECT_EQ(sent[0].command.link_metadata->title, "Example");
  // An empty thumbnail leaves the image unset instead of sending an empty one.
  EXPECT_FALSE(sent[0].command.link_metadata->image);

  // Dismissing with nothing shown emits nothing; with a preview it clears it once.
  c.view->dismissLinkPreview();
  c.drain();
  // The send had already cleared the preview, so this dismissal adds no state to the six.
  EXPECT_EQ(states.count(), 6);
  c.view->fetchLinkPreview("https://three.example.org");
  // Six states so far, then one for loading and one for the answer, make eight; the dismissal
  // below adds the ninth.
  EXPECT_TRUE(pump_until([&] { return states.count() == 8; }));
  c.view->dismissLinkPreview();
  c.drain();
  ASSERT_EQ(states.count(), 9);
  EXPECT_EQ(states.at(8).at(0).toMap(), preview_state(false, false));
}

TEST(ChatViewJingle, ControlsNameTheTransferAndDismissAlwaysEmpties) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  c.view->acceptJingleFile("sid-1");
  c.view->rejectJingleFile("sid-2");
  c.view->cancelJingleFile("sid-3");
  c.view->refreshJingleFile();
  QSignalSpy transfer(c.view.get(), &TessarinChatView::fileTransferChanged);
  c.view->setFileTransfer({{"id", "sid-4"}});
  c.view->dismissJingleFile("sid-4");
  // The dismissal is the last command given, so once it is recorded the lines of the earlier ones
  // can be checked without waiting.
  EXPECT_TRUE(pump_until(
      [&] { return !c.stand_in.state->lines_starting("DismissJingleFileRequested").empty(); }));
  // Accepting sends the download directory along with the transfer id, so the command itself says
  // where the file goes.
  EXPECT_EQ(c.stand_in.state->lines_starting("AcceptJingleFileRequested"),
            std::vector<std::string>{"AcceptJingleFileRequested sid-1 " +
                                     tessarin_core::paths::download_dir().string()});
  EXPECT_EQ(c.stand_in.state->lines_starting("RejectJingleFileRequested").size(), 1u);
  EXPECT_EQ(c.stand_in.state->lines_starting("CancelJingleFileRequested").size(), 1u);
  EXPECT_EQ(c.stand_in.state->lines_starting("ReplayJingleFileRequested").size(), 2u);
  // One change for setting the transfer and one for dismissing it.
  EXPECT_EQ(transfer.count(), 2);
  EXPECT_TRUE(c.view->fileTransfer().isEmpty());

  // Without any command actor the transfer is still dismissed on screen.
  TessarinChatView alone;
  // This view has no registry and no command links, so the emptied transfer can come from nothing
  // but the view itself, and within the call.
  alone.setFileTransfer({{"id", "sid-5"}});
  QSignalSpy alone_transfer(&alone, &TessarinChatView::fileTransferChanged);
  alone.dismissJingleFile("sid-5");
  EXPECT_EQ(alone_transfer.count(), 1);
  EXPECT_TRUE(alone.fileTransfer().isEmpty());
}

TEST(ChatViewJingle, TestFilesAreWrittenInTheCacheAndReplaceALinkWithoutFollowingIt) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  // Asks the same function that names the view's file, so that the link below is planted exactly
  // where the view will write. The process id in the name keeps test processes running side by
  // side apart.
  const fs::path ibb_file =
      tessarin_core::paths::cache_dir() / tessarin::gui::chat_view::jingle_test_file_name(true);
  EXPECT_EQ(ibb_file.filename().string(),
            "tessarin-jingle-ibb-test-" + std::to_string(::getpid()) + ".txt");
  // A link left at the name points at a file that must stay as it is.
  tessarin_core::test_support::TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  std::ofstream(victim) << "untouched";
  // The link needs its parent directory, which may not exist before the first file is written.
  fs::create_directories(ibb_file.parent_path());
  fs::create_symlink(victim, ibb_file);

  EXPECT_EQ(c.view->sendJingleIbbTestFile(), QVariantMap());
  EXPECT_EQ(c.view->sendJingleTestFile(), QVariantMap());
  auto sent = sends(c, 2);
  // Checked after both sends have arrived, when the files are written. Opening the name for
  // writing would have followed the link and overwritten this file; instead the link itself is
  // replaced by a regular file.
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(ibb_file));

  const std::string text = read_file(ibb_file);
  // The two opening lines and the blank line after them take 38 + 63 = 101 characters, so the
  // transport line starts at offset 101.
  EXPECT_EQ(text.substr(0, 101),
            "Tessarin Jingle interoperability test\nIf you can read this file, the transferred "
            "payload is intact.\n\n");
  EXPECT_EQ(text.substr(101, 26), "Requested transport: IBB\n\n");
  EXPECT_TRUE(
      text.ends_with("Verified payload line 255 of 256.\nVerified payload line 256 of "
                     "256.\n"));
  EXPECT_TRUE(text.find("Verified payload line 001 of 256.\n") != std::string::npos);
  EXPECT_EQ(tessarin::gui::chat_view::jingle_test_file_content(false).substr(101, 32),
            "Requested transport: automatic\n\n");

  // The IBB file was sent first, so it is sends[0]. Both sends force Jingle, and jingle_ibb is
  // what tells them apart.
  const auto* document = std::get_if<Content::Document>(&sent[0].command.content.value);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->file_path, ibb_file.string());
  EXPECT_EQ(document->msg_type, tessarin_core::enums::MessageType::Document);
  EXPECT_TRUE(sent[0].force_jingle);
  EXPECT_TRUE(sent[0].jingle_ibb);
  EXPECT_TRUE(sent[1].force_jingle);
  EXPECT_FALSE(sent[1].jingle_ibb);
  EXPECT_FALSE(sent[1].command.is_group);
  // No file is left behind beside the two.
  std::vector<std::string> names;
  // Counts the files by prefix, so a temporary file left by the replacement under such a name
  // would make more than two.
  for (const auto& entry : fs::directory_iterator(ibb_file.parent_path())) {
    if (entry.path().filename().string().starts_with("tessarin-jingle-")) {
      names.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(names.size(), 2u);
}

TEST(ChatViewJingle, AFileThatCannotBeWrittenIsReportedAndNotSent) {
  tessarin_core::test_support::TempDir dir;
  std::ofstream(dir / "plain") << "a file, not a directory";
  // The parent of this path is a regular file, so nothing can be created beneath it, whatever
  // rights the user running the test has.
  auto written = tessarin::gui::chat_view::replace_file(dir / "plain" / "test.txt", "x");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().to_string().empty());
}

TEST(ChatViewLiveLocation, TheShareStartsBeforeItsMessageWithOneExpiry) {
  ConnectedView c;
  c.view->set_chat(kAlice);
  // The expiry is computed from the clock inside the call, so it is held between two readings.
  // With 1000 before and 1001 after, a share of 900 seconds must expire from 1900 to 1901.
  const std::int64_t before = tessarin_core::time::now_unix();
  c.view->startLiveLocation(1.5, -2.0, 12.0, true, 900, "", false, true);
  const std::int64_t after = tessarin_core::time::now_unix();
  // The update and the stop follow without waiting for the start to be handled, so the order found
  // below is the order of the calls.
  c.view->publishLiveLocation(1.6, -2.1);
  c.view->stopLiveLocation();
  auto sent = sends(c, 1);
  EXPECT_TRUE(pump_until(
      [&] { return !c.stand_in.state->lines_starting("StopLiveLocationRequested").empty(); }));

  const auto* live = std::get_if<Content::LiveLocation>(&sent[0].command.content.value);
  ASSERT_TRUE(live);
  EXPECT_GE(live->expires_at, before + 900);
  EXPECT_LE(live->expires_at, after + 900);
  // The message keeps the position the share started from; the later update travels in a command
  // of its own.
  EXPECT_EQ(live->text, tessarin_proto::geoloc::geo_uri(1.5, -2.0));
  EXPECT_EQ(live->accuracy, 12.0);
  EXPECT_TRUE(live->session_id.starts_with("live-"));
  std::vector<std::string> order;
  for (const auto& line : c.stand_in.state->lines()) {
    if (line.find("LiveLocation") != std::string::npos || line.starts_with("SendMessage")) {
      // Keeps the command name up to the first space, since the ids and times after it differ from
      // run to run.
      order.push_back(line.substr(0, line.find(' ')));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"StartLiveLocationRequested", "SendMessageRequested",
                                             "PublishLiveLocationRequested",
                                             "StopLiveLocationRequested"}));
  // The session id and the expiry come from the message itself, so the share and its message must
  // agree on both. An expiry computed twice could differ by a second.
  EXPECT_EQ(c.stand_in.state->lines_starting("StartLiveLocationRequested").front(),
            "StartLiveLocationRequested alice@example.org " + live->session_id + " " +
                std::to_string(live->expires_at) + " simulated");
}

}  // namespace chat_view_extras_test
}  // namespace
}  // namespace tessarin_test::chatview
