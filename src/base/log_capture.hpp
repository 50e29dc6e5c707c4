#pragma once

// For tests: the process's log lines (every level, every target), captured from before main()
// on. A test binary has one process-wide logger, so every test of the binary shares this one.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace base::log {

class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = new LogCapture();
    return *capture;
  }

  std::vector<std::string> lines() const { return lines_since(0); }
  std::vector<std::string> lines_since(std::size_t first) const {
    std::lock_guard lock(mutex_);
    if (first >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  LogCapture() {
    Builder builder;
    builder.add_directive({std::nullopt, Level::Trace});
    builder.sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    install(builder.build());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The lines written while it lives (or since restart()).
class ScopedLogCapture {
 public:
  ScopedLogCapture() : first_(LogCapture::instance().size()) {}
  std::vector<std::string> lines() const { return LogCapture::instance().lines_since(first_); }
  void restart() { first_ = LogCapture::instance().size(); }

  bool contains(std::string_view text) const {
    return std::ranges::any_of(
        lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // Whether a line with exactly this level, target and message was written.
  bool contains(Level level, std::string_view target, std::string_view message) const {
    const std::string tail = fmt::format("[{:<5} {}] {}\n", level_name(level), target, message);
    return std::ranges::any_of(lines(),
                               [&](const std::string& line) { return line.ends_with(tail); });
  }
  // Whether any line came from `target`.
  bool any_from(std::string_view target) const { return contains(fmt::format(" {}] ", target)); }

 private:
  std::size_t first_;
};

namespace detail {
// Installed before main(), so that no test's logging can install another logger first (only
// the first install takes effect), whatever order the tests run in.
inline const bool kLogCaptureInstalled = (LogCapture::instance(), true);
}  // namespace detail

}  // namespace base::log
