#pragma once

// Captures the process's log lines for tests that check what was logged.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tessarin_test {

// Installs, once per test binary, a logger that keeps every line of every level.
class LogCapture {
 public:
  static LogCapture& instance();

  void clear();
  std::vector<std::string> lines() const;
  // Whether a line with exactly this level, target and message was written since clear().
  bool contains(base::log::Level level, std::string_view target, std::string_view message) const;
  // Whether any line from `target` was written since clear().
  bool any_from(std::string_view target) const;

 private:
  LogCapture();
};

}  // namespace tessarin_test
