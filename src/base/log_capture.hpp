#pragma once

// For tests: the process's log lines (every level, every target), captured from the first use
// on. A test binary has one process-wide logger, so every test of the binary shares this one.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The lines written while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : first_(LogCapture::instance().size()) {}
  std::vector<std::string> lines() const { return LogCapture::instance().lines_since(first_); }

 private:
  std::size_t first_;
};

}  // namespace base::log
