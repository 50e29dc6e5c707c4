#pragma once

// The process-wide logger: messages carry a level and a target (the writing module's path,
// such as "tessarin_proto::events"); a filter of directives decides which are written, one
// whole line each, to standard error. Messages logged before a logger is installed are dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace base::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
// A level name in any case, "off" included.
std::optional<Level> parse_level(std::string_view text);

// The target of the XMPP library's stream-negotiation messages.
inline constexpr std::string_view kStreamNegotiationTarget = "xmpp::stream";
// The environment variable whose filter text adds to the default directives.
inline constexpr const char* kFilterVariable = "TESSARIN_LOG";

// A maximum level for the targets that begin with `target` (every target when it is absent).
struct Directive {
  std::optional<std::string> target;
  Level level = Level::Off;
  bool operator==(const Directive&) const = default;
};

using Sink = std::function<void(std::string_view line)>;

class Logger;

class Builder {
 public:
  // Adds a directive, replacing one with the same target name.
  Builder& add_directive(Directive directive);
  // Adds the directives of a filter text: comma-separated items "target=level",
  // "level" or "target", optionally followed by "/" and a regular expression that every
  // written message must match. Invalid items are skipped with a warning on standard error;
  // an invalid expression leaves the message filter unset.
  Builder& parse(std::string_view filter);
  // Where lines go; standard error by default.
  Builder& sink(Sink sink);

  const std::vector<Directive>& directives() const { return directives_; }
  Logger build() const;

 private:
  std::vector<Directive> directives_;
  std::optional<std::string> message_filter_;
  Sink sink_;
};

class Logger {
 public:
  // Whether the directives admit a message of this level and target.
  bool enabled(Level level, std::string_view target) const;
  // Filters and writes one message.
  void log(Level level, std::string_view target, std::string_view message) const;
  // The line written for a message at `now`, or nothing when the line formatter
  // suppresses it (stream-negotiation debug output other than failed resumptions).
  std::optional<std::string> format_line(Level level, std::string_view target,
                                         std::string_view message,
                                         std::chrono::system_clock::time_point now) const;
  // The most verbose level of any directive.
  Level max_level() const;

 private:
  friend class Builder;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Adds the default directives ("tessarin" and "tessarin_engine" at info, stream negotiation
// at debug), then those of the filter variable when it is set and valid UTF-8.
void configure_tessarin_logging(Builder& builder);

// Installs the process-wide logger. Returns false, changing nothing, when one is installed.
bool install(Logger logger);

namespace detail {
extern std::atomic<Level> g_max_level;
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

// Whether a message would pass the installed logger's directives.
inline bool enabled(Level level, std::string_view target) {
  return level <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled(level, target);
}

template <class... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!enabled(level, target)) return;
  detail::write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace base::log
