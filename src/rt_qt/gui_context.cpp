#include "rt_qt/gui_context.hpp"

// Before Qt's headers: Qt defines `emit` as a macro, which would break base::log::emit.
#include "base/log.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace asio = boost::asio;

namespace rt_qt {

namespace {

QEvent::Type run_event_type() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// A function carried to the GUI thread by a Qt event.
class RunEvent final : public QEvent {
 public:
  explicit RunEvent(std::move_only_function<void()> function)
      : QEvent(run_event_type()), function_(std::move(function)) {}

  void run() { function_(); }

 private:
  std::move_only_function<void()> function_;
};

// Lives on the GUI thread and runs the functions that arrive in RunEvents.
class Dispatcher final : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != run_event_type()) return QObject::event(event);
    try {
      static_cast<RunEvent*>(event)->run();
    } catch (const std::exception& e) {
      // Asio's handlers do not throw; a stray exception must not unwind through Qt.
      base::log::error("rt_qt", "work on the GUI thread failed: {}", e.what());
    }
    return true;
  }
};

}  // namespace

class GuiContext::Impl final : public asio::execution_context {
 public:
  Impl() : gui_thread_(QThread::currentThread()), dispatcher_(std::make_unique<Dispatcher>()) {}

  ~Impl() {
    down_ = true;
    // Destroys what waits on this context (timers, rt's waits), then the queued events with
    // the work they carry.
    shutdown();
    dispatcher_.reset();
  }

  bool in_gui_thread() const { return QThread::currentThread() == gui_thread_; }

  void post(std::move_only_function<void()> function) {
    if (down_) return;
    QCoreApplication::postEvent(dispatcher_.get(), new RunEvent(std::move(function)));
  }

 private:
  QThread* gui_thread_;
  std::atomic<bool> down_{false};
  std::unique_ptr<Dispatcher> dispatcher_;
};

namespace {

// An Asio executor that runs work on the GUI thread.
class GuiExecutor {
 public:
  GuiExecutor(GuiContext::Impl* context, bool never_blocking) noexcept
      : context_(context), never_blocking_(never_blocking) {}

  template <class F>
  void execute(F&& function) const {
    if (!never_blocking_ && context_->in_gui_thread()) {
      std::decay_t<F> local(std::forward<F>(function));
      local();
      return;
    }
    context_->post(std::move_only_function<void()>(std::forward<F>(function)));
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }

  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                           : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  GuiExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return {context_, true};
  }
  GuiExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return {context_, false};
  }

  friend bool operator==(const GuiExecutor& a, const GuiExecutor& b) noexcept {
    return a.context_ == b.context_ && a.never_blocking_ == b.never_blocking_;
  }

 private:
  GuiContext::Impl* context_;
  bool never_blocking_;
};

}  // namespace

GuiContext::GuiContext() : impl_(std::make_unique<Impl>()) {}

GuiContext::~GuiContext() = default;

rt::Executor GuiContext::executor() const {
  return GuiExecutor(impl_.get(), false);
}

}  // namespace rt_qt
