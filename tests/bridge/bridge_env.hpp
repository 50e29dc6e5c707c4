#pragma once

// What the bridge tests share: one offscreen Qt application with its GUI executor, throw-away
// data directories, one real actor system (started once a process) with its registry, and the
// log lines written so far.

#include <chrono>
#include <string>
#include <vector>

#include "tessarin/actor/registry.hpp"

namespace tessarin_test::bridge {

// Built by the first call, on the calling (GUI) thread; kept to the end of the process.
tessarin::actor::ActorRegistry& registry();
const tessarin::actor::SharedActors& actors();

// The log lines so far, each "LEVEL target message".
std::vector<std::string> log_lines();
// How many log lines so far equal `line`.
std::size_t log_count(const std::string& line);

// Runs the Qt event loop until `done` holds; false after a real-time safety net of 20 s.
template <class F>
bool pump_until(F done);
bool pump_once();

}  // namespace tessarin_test::bridge

#include <QCoreApplication>

template <class F>
bool tessarin_test::bridge::pump_until(F done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}
