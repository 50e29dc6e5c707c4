/*
 * Checks how the logger reads filter directives, chooses a level for a target, lays out a line and
 * is installed for the whole process. The level tests mostly get their own Logger from one helper,
 * which passes the filter text through the environment; tests of written output collect lines in a
 * local vector through a sink. Only the last test touches the process-wide logger, and it first
 * expects that none is installed, so no test run before it in the same process may install one.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"

namespace {

using base::log::Builder;
using base::log::Level;
using base::log::Logger;

// The variable is cleared again before returning, so one test's filter does not leak into the
// next. Null means unset, which leaves the built-in directives alone.
Logger configured(const char* variable) {
  if (variable) {
    setenv(base::log::kFilterVariable, variable, 1);
  } else {
    unsetenv(base::log::kFilterVariable);
  }
  Builder b;
  base::log::configure_tessarin_logging(b);
  unsetenv(base::log::kFilterVariable);
  return b.build();
}

TEST(LogFilter, Defaults) {
  Logger l = configured(nullptr);
  EXPECT_TRUE(l.enabled(Level::Info, "tessarin_session::actor"));
  EXPECT_FALSE(l.enabled(Level::Debug, "tessarin_app::actor"));
  EXPECT_TRUE(l.enabled(Level::Info, "tessarin_engine"));
  EXPECT_FALSE(l.enabled(Level::Info, "hyper::client"));
  EXPECT_TRUE(l.enabled(Level::Debug, base::log::kStreamNegotiationTarget));
  EXPECT_FALSE(l.enabled(Level::Trace, base::log::kStreamNegotiationTarget));
  // The most verbose directive sets the maximum, here Debug for the negotiation target, although
  // other targets stop earlier.
  EXPECT_EQ(l.max_level(), Level::Debug);
}

TEST(LogFilter, BareLevelLosesToLongerOwnDirective) {
  Logger l = configured("debug");
  EXPECT_TRUE(l.enabled(Level::Debug, "hyper::client"));
  // The bare level names no target, so the built-in directive with its longer matching prefix
  // still decides here.
  EXPECT_FALSE(l.enabled(Level::Debug, "tessarin_app::actor"));

  Logger own = configured("tessarin=DEBUG");
  EXPECT_TRUE(own.enabled(Level::Debug, "tessarin_app::actor"));
  EXPECT_FALSE(own.enabled(Level::Debug, "hyper::client"));
}

TEST(LogFilter, FilterItems) {
  Builder b;
  // The spaces around a::b are trimmed, and a target without a level gets Trace. A lone "trace" is
  // read as a level, giving a directive without a target.
  b.parse("a=warn, a::b , bogus=loud, =info,trace/x[");  // invalid items and regex skipped
  const std::vector<base::log::Directive> want = {
      {"a", Level::Warn}, {"a::b", Level::Trace}, {std::nullopt, Level::Trace}};
  EXPECT_EQ(b.directives(), want);
  Logger l = b.build();
  EXPECT_TRUE(l.enabled(Level::Trace, "a::b::c"));
  // Only "a" and the directive without a target match a::c; the longer one wins, and Warn shuts
  // out Info.
  EXPECT_FALSE(l.enabled(Level::Info, "a::c"));
  EXPECT_TRUE(l.enabled(Level::Trace, "zzz"));
}

TEST(LogFilter, NonUtf8VariableIgnored) {
  Logger l = configured("\xFF=trace");
  EXPECT_FALSE(l.enabled(Level::Info, "other"));
}

TEST(LogFilter, MessageFilterAndSmFailedRule) {
  std::vector<std::string> lines;
  Builder b;
  b.add_directive({std::nullopt, Level::Trace});
  b.parse("/keep");
  b.sink([&](std::string_view line) { lines.emplace_back(line); });
  Logger l = b.build();
  l.log(Level::Info, "x", "drop me");
  l.log(Level::Info, "x", "keep me");
  // Matches /keep and the Trace directive, yet is dropped; the next line differs only in its
  // stanza and passes.
  l.log(Level::Debug, base::log::kStreamNegotiationTarget, "keep <sm:enabled/>");
  l.log(Level::Debug, base::log::kStreamNegotiationTarget, "keep <sm:failed/>");
  l.log(Level::Info, base::log::kStreamNegotiationTarget, "keep info");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("<sm:failed/>"), std::string::npos);
}

TEST(LogFormat, LineLayout) {
  Logger l = configured(nullptr);
  // The extra 900 ms show that the timestamp is cut to whole seconds, not rounded up to :57.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)) +
              std::chrono::milliseconds(900);
  std::string line;
  // A fresh thread has no name yet; the main thread would not give "unnamed".
  std::thread([&] {
    line = *l.format_line(Level::Info, "tessarin_core::x", "hello", when);
  }).join();
  EXPECT_EQ(line, "[2024-05-01T12:34:56Z] [TS-MAIN] [pid=" + std::to_string(getpid()) +
                      " thread=unnamed] [INFO  tessarin_core::x] hello\n");

  std::string named;
  std::thread([&] {
    base::set_current_thread_name("xmpp-system");
    named = *l.format_line(Level::Error, "t", "m", when);
  }).join();
  EXPECT_NE(named.find(" thread=xmpp-system] [ERROR t] m\n"), std::string::npos);
}

TEST(LogFacade, DropsBeforeInstallAndWritesWholeLinesAfter) {
  EXPECT_FALSE(base::log::enabled(Level::Error, "tessarin"));
  std::vector<std::string> lines;
  std::mutex m;
  Builder b;
  base::log::configure_tessarin_logging(b);
  b.sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(base::log::install(b.build()));
  EXPECT_FALSE(base::log::install(Builder().build()));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads of 50 lines make the 200 expected below; the debug call must add none.
      for (int i = 0; i < 50; ++i) base::log::info("tessarin_test", "thread {} line {}", t, i);
      base::log::debug("tessarin_test", "never");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    // The only newline is the last byte, so no two messages ran together in one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
