/*
 * Collects log lines in a process-wide list; a mutex guards it because several threads may log,
 * and the searches work on a copy taken under that lock.
 */
#include "log_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tessarin_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

}  // namespace

LogCapture::LogCapture() {
  base::log::Builder builder;
  builder.add_directive({std::nullopt, base::log::Level::Trace});
  builder.sink([](std::string_view line) {
    std::lock_guard lock(g_mutex);
    g_lines.emplace_back(line);
  });
  base::log::install(builder.build());
}

LogCapture& LogCapture::instance() {
  static LogCapture capture;
  return capture;
}

void LogCapture::clear() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

bool LogCapture::contains(base::log::Level level, std::string_view target,
                          std::string_view message) const {
  // Rebuilds the end of a formatted line, with the level padded to five characters and the closing
  // newline. Whatever precedes the bracket is ignored.
  const std::string tail =
      fmt::format("[{:<5} {}] {}\n", base::log::level_name(level), target, message);
  const auto all = lines();
  return std::ranges::any_of(all, [&](const std::string& line) { return line.ends_with(tail); });
}

bool LogCapture::any_from(std::string_view target) const {
  // The leading space and the closing bracket make the whole target match, so "a::b" does not find
  // "a::b::c".
  const std::string marker = fmt::format(" {}] ", target);
  const auto all = lines();
  return std::ranges::any_of(
      all, [&](const std::string& line) { return line.find(marker) != std::string::npos; });
}

}  // namespace tessarin_test
