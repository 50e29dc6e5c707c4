/*
 * Runs GuiContext under a real Qt event loop on the test's own thread: an actor there serves
 * requests from another thread, a task sleeps and resumes, and a suspended task is unwound when
 * its context is destroyed. The fixture makes the shared application object first, because a
 * GuiContext needs one. One test blocks in exec() and is ended by a posted Quit event; the others
 * turn the loop through pump_until, so they can check state between batches of events.
 */
#include "rt_qt/gui_context.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace rt_qt {
namespace {
namespace gui_context_test {

using namespace std::chrono_literals;

// The statics are built on the first call, and the thread that makes it becomes the GUI thread.
// The argument data is static too, because QCoreApplication keeps referring to argc and argv for
// its whole life.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "rt_qt_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the Qt event loop until `done` holds (checked after every batch of events), at most 20 s.
template <class F>
bool pump_until(F done) {
  rt::Instant deadline = rt::now() + 20s;
  while (!done()) {
    if (rt::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // processEvents returns as soon as nothing is pending, so this pause keeps the wait for a
    // timer or another thread from spinning.
    QThread::usleep(200);
  }
  return true;
}

struct WhereAreYou {
  using Reply = bool;  // true when handled on the GUI thread
};
struct AskWorker {
  using Reply = std::string;
};
struct Name {
  using Reply = std::string;
};

class Worker : public rt::Actor<Worker> {
 public:
  std::string handle(Name, Context&) { return "worker"; }
};

// A model actor on the GUI thread, as every QML model owns one.
class ModelActor : public rt::Actor<ModelActor> {
 public:
  explicit ModelActor(rt::Addr<Worker> worker) : worker_(std::move(worker)) {}

  bool handle(WhereAreYou, Context&) {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
  }
  // A continuation on the GUI thread that waits for another thread's actor.
  rt::Task<std::string> handle(AskWorker, Context&) {
    // The handler is suspended here while the event loop keeps running; the check that follows
    // shows which thread the continuation came back on.
    auto name = co_await worker_.send(Name{});
    bool on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    co_return on_gui ? name.value() : std::string("wrong thread");
  }

 private:
  rt::Addr<Worker> worker_;
};

class GuiContextTest : public ::testing::Test {
 protected:
  GuiContextTest() { application(); }
};

TEST_F(GuiContextTest, GuiThreadActorReceivesAndRepliesUnderTheEventLoop) {
  GuiContext gui;
  rt::Arbiter worker_thread("worker");
  auto worker = rt::start<Worker>(worker_thread.executor());
  auto model = rt::start<ModelActor>(gui.executor(), worker);

  // The requests come from another thread; the replies need the Qt event loop to run.
  std::optional<bool> on_gui;
  std::optional<std::string> asked;
  // The lambda captures nothing and takes its state as parameters, because parameters live in the
  // coroutine frame while captures stay in the closure object. The two references still need the
  // test's locals to outlive the task.
  auto client = [](rt::Addr<ModelActor> model, std::optional<bool>& on_gui,
                   std::optional<std::string>& asked) -> rt::Task<void> {
    on_gui = (co_await model.send(WhereAreYou{})).value();
    asked = (co_await model.send(AskWorker{})).value();
    // Quit is posted last, so both results are written before exec() can return on it; postEvent
    // may be called from another thread.
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
  };
  rt::Arbiter client_thread("client");
  rt::spawn_detached(client_thread.executor(), client(model, on_gui, asked));
  // Bounds exec() if the replies do not come: the test then fails at has_value() instead of
  // hanging.
  QTimer::singleShot(20s, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();

  ASSERT_TRUE(on_gui.has_value());
  EXPECT_TRUE(*on_gui);
  EXPECT_EQ(asked, "worker");
}

TEST_F(GuiContextTest, TasksAndTimersResumeOnTheGuiThreadAndPostedWorkNeverRunsInline) {
  GuiContext gui;
  std::atomic<int> step = 0;
  bool resumed_on_gui = false;
  auto body = [](std::atomic<int>& step, bool& resumed_on_gui) -> rt::Task<void> {
    step = 1;
    // The sleep forces a real suspension, so the thread check after it tests where a timer
    // completion resumes the task.
    co_await rt::sleep(5ms);
    resumed_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    step = 2;
  };
  auto handle = rt::spawn(gui.executor(), body(step, resumed_on_gui));
  EXPECT_EQ(step, 0);  // posted, even from the GUI thread itself
  ASSERT_TRUE(pump_until([&] { return handle.is_finished(); }));
  EXPECT_EQ(step, 2);
  EXPECT_TRUE(resumed_on_gui);
}

// Lives in a coroutine frame as a local, so the flag turns true just when that frame's locals are
// destroyed.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

TEST_F(GuiContextTest, DestroyingTheContextDestroysSuspendedWork) {
  std::atomic<bool> waiting = false;
  std::atomic<bool> unwound = false;
  std::optional<rt::JoinHandle<void>> handle;
  {
    GuiContext gui;
    rt::Notify never;
    auto body = [](rt::Notify never, std::atomic<bool>& waiting,
                   std::atomic<bool>& unwound) -> rt::Task<void> {
      SetOnExit mark{unwound};
      waiting = true;
      // Nothing in the test notifies this, so the task is still suspended when `gui` leaves its
      // scope. It takes the Notify by value, as the local one is destroyed before `gui`.
      co_await never.notified();
    };
    handle = rt::spawn(gui.executor(), body(never, waiting, unwound));
    ASSERT_TRUE(pump_until([&] { return waiting.load(); }));
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(handle->is_finished());
}

}  // namespace gui_context_test
}  // namespace
}  // namespace rt_qt
