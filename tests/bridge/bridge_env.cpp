/*
 * Builds one world for the whole test process on first use and gives the tests its registry,
 * actors and log. The first call of registry(), actors() or log_lines() starts everything, so it
 * has to come from the thread that is to run Qt. The log sink fills a journal, which log_lines()
 * parses back into short lines and log_count() searches; the journal keeps growing across tests,
 * so counts cover the process so far.
 */
#include "bridge_env.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "rt/test_support.hpp"
#include "rt_qt/gui_context.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/test_support.hpp"

namespace tessarin_test::bridge {

namespace {

// The members are built before the constructor's body runs, so the journal and the data
// directories are in place before the logger and the actors start.
struct BridgeWorld {
  BridgeWorld() {
    base::log::Builder builder;
    builder.add_directive({.target = "tessarin", .level = base::log::Level::Debug})
        .sink([this](std::string_view line) { journal.add(std::string(line)); });
    base::log::install(builder.build());
    // Qt chooses its platform while the application object is constructed, so this has to be set
    // before.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    application = std::make_unique<QGuiApplication>(argc, argv);
    gui.emplace();
    actors = tessarin_app::actor::spawn_actor_system();
    registry = tessarin::actor::ActorRegistry::from_actors(actors, gui->executor());
  }

  rt::test_support::Journal journal;
  tessarin_core::test_support::XdgDirs dirs;
  // QGuiApplication keeps references to argc and argv, so they are members that live as long as it
  // does.
  int argc = 1;
  char name[16] = "bridge_test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication> application;
  std::optional<rt_qt::GuiContext> gui;
  tessarin::actor::SharedActors actors;
  std::unique_ptr<tessarin::actor::ActorRegistry> registry;
};

BridgeWorld& world() {
  // Never destroyed: the actor threads run to the end of the process.
  static BridgeWorld* instance = new BridgeWorld;
  return *instance;
}

}  // namespace

tessarin::actor::ActorRegistry& registry() {
  return *world().registry;
}
const tessarin::actor::SharedActors& actors() {
  return world().actors;
}

std::vector<std::string> log_lines() {
  // A line is "[time] [TS-MAIN] [pid=.. thread=..] [LEVEL target] message".
  std::vector<std::string> lines;
  for (const std::string& line : world().journal.entries()) {
    // In "[t] [TS-MAIN] [pid=1 thread=2] [WARN a::b] text" the search starts at "thread=", so open
    // is the "] [" before WARN and close the "] " after a::b; head becomes "WARN a::b" and message
    // "text". A line without both marks is skipped.
    auto open = line.find("] [", line.find("thread="));
    auto close = line.find("] ", open + 3);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string head = line.substr(open + 3, close - open - 3);
    auto space = head.find(' ');
    // Skips a run of spaces, so a padded level still gives one space in the result.
    auto target = head.find_first_not_of(' ', space);
    std::string message = line.substr(close + 2);
    if (message.ends_with('\n')) message.pop_back();
    lines.push_back(head.substr(0, space) + " " + head.substr(target) + " " + message);
  }
  return lines;
}

std::size_t log_count(const std::string& line) {
  auto lines = log_lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool pump_once() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return true;
}

}  // namespace tessarin_test::bridge
