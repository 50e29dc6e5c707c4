/*
 * Records when one file is closed after writing, using inotify on a background thread. The
 * constructor opens both descriptors before starting the thread, which appends times under the
 * mutex that writes() copies them under. The destructor wakes the thread through the eventfd and
 * joins it before closing the descriptors.
 */
#include "intent_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessarin_test::session {

IntentWatch::IntentWatch(const std::filesystem::path& file)
    : name_(file.filename().string()),
      inotify_(::inotify_init1(IN_CLOEXEC)),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
  // Watching the directory lets the file be created later; watch() picks it out by name.
  if (inotify_ < 0 || stop_ < 0 ||
      ::inotify_add_watch(inotify_, file.parent_path().c_str(), IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("watch " + file.string() + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { watch(); });
}

IntentWatch::~IntentWatch() {
  const std::uint64_t one = 1;
  // Makes stop_ readable, ending a poll that has no timeout; without it join() could block
  // forever.
  [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(inotify_);
  ::close(stop_);
}

std::vector<rt::Instant> IntentWatch::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void IntentWatch::watch() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins over pending inotify events, which are then dropped.
    if (fds[1].revents != 0) return;
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length <= 0) continue;
    // Events read in one batch share this instant.
    const rt::Instant seen = rt::now();
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->len > 0 && name_ == event->name) {
        std::lock_guard lock(mutex_);
        writes_.push_back(seen);
      }
      // len includes the name's null padding: a 16-byte header with len 16 advances 32 bytes.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace tessarin_test::session
