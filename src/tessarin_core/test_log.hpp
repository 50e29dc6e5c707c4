#pragma once

// For tests: installs once per test binary a logger that keeps every line, and lets a test see
// the lines written since it started looking.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessarin_core::test_log {

class Capture {
 public:
  Capture() : start_(count()) {}

  // The lines written since this capture was made.
  std::vector<std::string> lines() const {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return {s.lines.begin() + static_cast<std::ptrdiff_t>(start_), s.lines.end()};
  }

 private:
  struct Store {
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  static Store& store() {
    static Store* s = [] {
      auto* created = new Store;
      base::log::Builder builder;
      builder.add_directive({std::nullopt, base::log::Level::Trace});
      builder.sink([created](std::string_view line) {
        std::lock_guard lock(created->mutex);
        created->lines.emplace_back(line);
      });
      base::log::install(builder.build());
      return created;
    }();
    return *s;
  }

  static std::size_t count() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return s.lines.size();
  }

  std::size_t start_;
};

}  // namespace tessarin_core::test_log
