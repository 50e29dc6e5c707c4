#pragma once

// What the benchmarks of QML-facing objects share: one Qt application with the GUI-side
// executor for the whole process, and a loop that serves its events until a condition holds.

#include <QCoreApplication>

#include <functional>
#include <optional>

#include "rt_qt/gui_context.hpp"

namespace tessarin_bench {

struct BenchGui {
  BenchGui() : application(argc, argv) { gui.emplace(); }
  int argc = 1;
  char name[8] = "bench";
  char* argv[2] = {name, nullptr};
  QCoreApplication application;
  std::optional<rt_qt::GuiContext> gui;
};

// Never destroyed: actors on the GUI executor may outlive a benchmark.
inline BenchGui& bench_gui() {
  static BenchGui* instance = new BenchGui;
  return *instance;
}

inline void pump_until(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

}  // namespace tessarin_bench
