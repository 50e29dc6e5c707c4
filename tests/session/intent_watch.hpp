#pragma once

// The moments at which connect-intent is written: the owner task writes it before every
// attempt on io.lock, so its writes show when the attempts were made. Watched with inotify
// from a thread of its own, from construction to destruction.

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/clock.hpp"

namespace tessarin_test::session {

class IntentWatch {
 public:
  // Watches the file's directory, which must exist.
  explicit IntentWatch(const std::filesystem::path& file);
  ~IntentWatch();
  IntentWatch(const IntentWatch&) = delete;
  IntentWatch& operator=(const IntentWatch&) = delete;

  // When each write was finished (the file closed after writing), oldest first.
  std::vector<rt::Instant> writes() const;

 private:
  void watch();

  std::string name_;
  int inotify_ = -1;
  int stop_ = -1;
  mutable std::mutex mutex_;
  std::vector<rt::Instant> writes_;
  std::thread thread_;
};

}  // namespace tessarin_test::session
