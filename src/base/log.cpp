/*
 * Filters log messages by level and target and writes the admitted ones as whole lines. A Builder
 * gathers directives, a message expression and a sink, and build() copies them into state that the
 * Logger's copies share and never change. A message must pass the directives, then the expression,
 * then the line formatter before the sink gets it. install() publishes one logger for the process,
 * and the detail functions find it through an atomic pointer.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>

#include "base/thread_name.hpp"
#include "base/utf8.hpp"

namespace base::log {

namespace {

// The character goes through unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Writes straight to the descriptor, since filters are parsed while the logger is still being
// built.
void warn_invalid_filter(std::string_view what, std::string_view item) {
  std::string line = fmt::format("warning: invalid log filter '{}', {}\n", item, what);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void write_stderr(std::string_view line) {
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads that log at once do not share a result
  // buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumeration.
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  for (Level level :
       {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (l == lower(level_name(level))) return level;
  }
  return std::nullopt;
}

struct Logger::Impl {
  std::vector<Directive> directives;
  std::optional<std::regex> message_filter;
  Sink sink;
};

Builder& Builder::add_directive(Directive directive) {
  // Two absent targets compare equal, so a later bare level replaces an earlier one: "info,debug"
  // leaves just debug.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
  return *this;
}

Builder& Builder::parse(std::string_view filter) {
  std::string_view items = filter;
  // Only the first slash splits: "net=debug/a/b" has the expression "a/b".
  if (auto slash = filter.find('/'); slash != std::string_view::npos) {
    items = filter.substr(0, slash);
    std::string expression(filter.substr(slash + 1));
    // Compiling here catches a bad expression early, as build() compiles the stored text again
    // with no handler. The text is moved only after it has compiled, so the warning can still
    // print it.
    try {
      std::regex probe(expression);
      message_filter_ = std::move(expression);
    } catch (const std::regex_error&) {
      warn_invalid_filter("invalid regular expression", expression);
    }
  }
  while (!items.empty()) {
    auto comma = items.find(',');
    std::string_view item = trim(items.substr(0, comma));
    // Without a comma this was the last item, and the empty rest ends the loop.
    items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A lone word that names a level sets it for every target; any other word is a target,
      // opened up to Trace.
      if (auto level = parse_level(item)) {
        add_directive({std::nullopt, *level});
      } else {
        add_directive({std::string(item), Level::Trace});
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level || target.empty() || item.find('=', eq + 1) != std::string_view::npos) {
      warn_invalid_filter("ignoring it", item);
      continue;
    }
    add_directive({std::string(target), *level});
  }
  return *this;
}

Builder& Builder::sink(Sink sink) {
  sink_ = std::move(sink);
  return *this;
}

Logger Builder::build() const {
  auto impl = std::make_shared<Logger::Impl>();
  impl->directives = directives_;
  // Compiled once per logger, not for each message.
  if (message_filter_) impl->message_filter.emplace(*message_filter_);
  impl->sink = sink_ ? sink_ : Sink(write_stderr);
  Logger logger;
  logger.impl_ = std::move(impl);
  return logger;
}

// The longest matching prefix decides, whatever the order of the directives. With "tessarin" at
// Info and "tessarin_engine" at Debug, a debug message from "tessarin_engine::x" passes, as 15
// characters beat 8. A directive without a target counts as length 0, and a message that matches
// none is refused.
bool Logger::enabled(Level level, std::string_view target) const {
  if (!impl_ || level == Level::Off) return false;
  const Directive* best = nullptr;
  for (const auto& d : impl_->directives) {
    if (d.target && !target.starts_with(*d.target)) continue;
    std::size_t len = d.target ? d.target->size() : 0;
    if (!best || len > (best->target ? best->target->size() : 0)) best = &d;
  }
  return best && level <= best->level;
}

std::optional<std::string> Logger::format_line(Level level, std::string_view target,
                                               std::string_view message,
                                               std::chrono::system_clock::time_point now) const {
  // Only Debug messages are held back; other levels from this target are written as usual.
  if (level == Level::Debug && target.starts_with(kStreamNegotiationTarget) &&
      message.find("<sm:failed/>") == std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("[{}] [TS-MAIN] [pid={} thread={}] [{:<5} {}] {}\n", rfc3339_seconds(now),
                     ::getpid(), current_thread_name(), level_name(level), target, message);
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
  // enabled() is false for a logger without state, so impl_ is set from here on. It also spares
  // refused messages the costlier expression search.
  if (!enabled(level, target)) return;
  if (impl_->message_filter) {
    // The expression sees the message alone, not the level, target or time added later.
    if (!std::regex_search(message.begin(), message.end(), *impl_->message_filter)) return;
  }
  if (auto line = format_line(level, target, message, std::chrono::system_clock::now())) {
    impl_->sink(*line);
  }
}

// An upper bound for a quick first check: no directive admits a level above it. It is Off without
// directives.
Level Logger::max_level() const {
  Level max = Level::Off;
  if (impl_) {
    for (const auto& d : impl_->directives) max = std::max(max, d.level);
  }
  return max;
}

void configure_tessarin_logging(Builder& builder) {
  builder.add_directive({"tessarin", Level::Info});
  builder.add_directive({"tessarin_engine", Level::Info});
  builder.add_directive({std::string(kStreamNegotiationTarget), Level::Debug});
  // Parsed after the defaults, so an item with the same target replaces one: "tessarin=trace"
  // overrides Info.
  if (const char* filter = std::getenv(kFilterVariable); filter && is_valid_utf8(filter)) {
    builder.parse(filter);
  }
}

namespace detail {

// Off until install() raises it, so the inline enabled() turns away real messages without a
// further call.
std::atomic<Level> g_max_level{Level::Off};

namespace {
std::once_flag g_install_once;
// Set once, never freed: threads may log until the process ends.
std::atomic<const Logger*> g_logger{nullptr};
}  // namespace

bool enabled(Level level, std::string_view target) {
  // The acquire pairs with the release in install(): a thread that sees the pointer also sees the
  // finished logger.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->log(level, target, message);
  }
}

}  // namespace detail

bool install(Logger logger) {
  bool installed = false;
  // Later callers skip the body and return false; callers that arrive during the first install
  // wait for it to finish.
  std::call_once(detail::g_install_once, [&] {
    const auto* installed_logger = new Logger(std::move(logger));
    detail::g_logger.store(installed_logger, std::memory_order_release);
    // Stored after the pointer, so by the time this thread raises the maximum there is a logger to
    // receive messages.
    detail::g_max_level.store(installed_logger->max_level(), std::memory_order_release);
    installed = true;
  });
  return installed;
}

}  // namespace base::log
