#pragma once

// The Qt GUI thread as an rt executor: tasks and actors placed on it run from the Qt event loop,
// so the QML side uses the same coroutines, channels and actors as the rest of the program.
//
//   QCoreApplication app(argc, argv);     // or QGuiApplication
//   rt_qt::GuiContext gui;                // on the GUI thread
//   auto model = rt::start<ModelActor>(gui.executor(), ...);
//   app.exec();
//
// Semantics:
// - Work is posted to the event loop as Qt events, from any thread, and runs on the GUI thread
//   in the order it was posted, whenever the event loop (or processEvents) runs.
// - Work dispatched from the GUI thread itself (Asio's dispatch, which rt uses to start a
//   continuation handler) runs at once, inline; posted work never does.
// - Timers (rt::sleep, rt::Timer, ...) work on this executor: Asio keeps one driver thread for
//   them and their completions come back through the event loop.
// - Destroy the context on the GUI thread, before the application object, once no other
//   thread posts to it any more: coroutines suspended on it are destroyed (their destructors
//   run) and actors on it are destroyed without stopped().
//
// Header without Qt: only the .cpp sees Qt.

#include <memory>

#include "rt/executor.hpp"

namespace rt_qt {

class GuiContext {
 public:
  // Must be called on the GUI thread, after the Qt application object exists.
  GuiContext();
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;
  ~GuiContext();

  rt::Executor executor() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt_qt
