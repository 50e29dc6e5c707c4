// The controls of the open chat's peer-to-peer file transfers, and the two test files that
// exercise a transfer end to end. The test file lies in the application's own cache directory:
// a file or link that another user left in a shared directory can never take its place.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tessarin/gui/chat_view.hpp"
#include "tessarin_core/paths.hpp"

namespace chat_view = tessarin::gui::chat_view;
namespace controller = tessarin_core::controller;
namespace fs = std::filesystem;

namespace tessarin::gui::chat_view {
namespace {

// Accept, reject and cancel become commands that carry the session id and are dropped while
// closing() holds; dismiss is sent even then and also clears file_transfer_, which on_bus_event
// fills. A test send takes another path: the name and text are built first, replace_file puts the
// text in place, and the path goes to send_outgoing_message as a document. This counter and the
// process id together name the temporary files, so two writes in one process never use the same
// one.
std::atomic<std::uint64_t> NEXT_JINGLE_TEST_TEMP{0};

base::Error os_error(const std::string& what, int code) {
  return base::Error(what + ": " + std::strerror(code));
}

// Writes all of the text to the descriptor.
base::Result<void> write_all(int fd, std::string_view text, const fs::path& file) {
  // A write may take fewer bytes than it was offered, so the view is cut by the count taken and
  // the rest is offered again. Of 12000 bytes with 8000 taken, the next turn offers the last 4000.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // EINTR means that a signal came before any byte was taken, so the same text is simply
      // offered again.
      if (errno == EINTR) continue;
      return os_error("write " + file.string(), errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return base::ok();
}

}  // namespace

// The process id keeps two running instances apart, and the flag gives the two tests separate
// files. Process 4711 gets tessarin-jingle-ibb-test-4711.txt, and a repeated test replaces that
// file.
std::string jingle_test_file_name(bool in_band) {
  return std::string("tessarin-jingle-") + (in_band ? "ibb" : "auto") + "-test-" +
         std::to_string(::getpid()) + ".txt";
}

std::string jingle_test_file_content(bool in_band) {
  std::string text =
      "Tessarin Jingle interoperability test\n"
      "If you can read this file, the transferred payload is intact.\n\n";
  text += in_band ? "Requested transport: IBB\n\n" : "Requested transport: automatic\n\n";
  for (int line = 1; line <= 256; ++line) {
    // Three digits and the closing zero byte fill the array exactly: 7 becomes 007, and 256 is the
    // largest number printed.
    char number[4];
    std::snprintf(number, sizeof number, "%03d", line);
    text += std::string("Verified payload line ") + number + " of 256.\n";
  }
  return text;
}

// The text goes to a new file beside the target, which is then renamed over it. A reader of the
// target thus finds the old content or the whole new one, and after an error the target is as it
// was.
base::Result<void> replace_file(const fs::path& file, std::string_view text) {
  std::error_code made;
  fs::create_directories(file.parent_path(), made);
  if (made) return base::Error("create " + file.parent_path().string() + ": " + made.message());
  fs::path fresh = file;
  fresh += ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(NEXT_JINGLE_TEST_TEMP.fetch_add(1));
  // A new file only: never one that exists, never through a link.
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("create " + fresh.string(), errno);
  auto written = write_all(fd, text, fresh);
  // The close stands first in the condition so that it runs even after a failed write; its own
  // error is kept only if none came before.
  if (::close(fd) != 0 && written) written = os_error("close " + fresh.string(), errno);
  // rename replaces a link at the target itself, not the file it points to.
  if (written && ::rename(fresh.c_str(), file.c_str()) != 0) {
    written = os_error("rename to " + file.string(), errno);
  }
  // Whichever step failed, the temporary file still lies under its own name and is removed here.
  if (!written) ::unlink(fresh.c_str());
  return written;
}

}  // namespace tessarin::gui::chat_view

void TessarinChatView::acceptJingleFile(const QString& id) {
  if (closing()) return;
  send_command(chat_view::messages::AcceptJingleFileRequested{
      .session_id = id.toStdString(),
      .directory =
          QString::fromStdString(tessarin_core::paths::download_dir().string()).toStdString()});
}

void TessarinChatView::rejectJingleFile(const QString& id) {
  if (!closing()) {
    send_command(chat_view::messages::RejectJingleFileRequested{.session_id = id.toStdString()});
  }
}

void TessarinChatView::cancelJingleFile(const QString& id) {
  if (!closing()) {
    send_command(chat_view::messages::CancelJingleFileRequested{.session_id = id.toStdString()});
  }
}

void TessarinChatView::dismissJingleFile(const QString& id) {
  send_command(chat_view::messages::DismissJingleFileRequested{.session_id = id.toStdString()});
  file_transfer_ = QVariantMap();
  emit fileTransferChanged();
}

void TessarinChatView::refreshJingleFile() {
  if (auto id = chat_id())
    send_command(chat_view::messages::ReplayJingleFileRequested{.chat_id = *id});
}

QVariantMap TessarinChatView::send_jingle_test_file(bool in_band) {
  const fs::path file =
      tessarin_core::paths::cache_dir() / chat_view::jingle_test_file_name(in_band);
  auto written = chat_view::replace_file(file, chat_view::jingle_test_file_content(in_band));
  if (!written) {
    return {{"success", false}, {"message", QString::fromStdString(written.error().to_string())}};
  }
  controller::OutgoingMessageContent::Document document;
  document.msg_type = tessarin_core::enums::MessageType::Document;
  document.file_path = QString::fromStdString(file.string()).toStdString();
  return send_outgoing_message({std::move(document)}, {}, {}, false, true, in_band);
}

QVariantMap TessarinChatView::sendJingleTestFile() {
  return send_jingle_test_file(false);
}

QVariantMap TessarinChatView::sendJingleIbbTestFile() {
  return send_jingle_test_file(true);
}
