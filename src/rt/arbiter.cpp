/*
 * Runs an event loop on a thread of its own and hands out the executor that posts to it. The
 * thread starts on construction, a work guard keeps the idle loop from returning, and destruction
 * stops the loop before joining. The state sits on the heap, so moving an Arbiter leaves the
 * pointer held by the running thread valid.
 */
#include "rt/arbiter.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace asio = boost::asio;

namespace rt {

namespace {
std::string next_arbiter_name() {
  static std::atomic<int> counter{0};
  return fmt::format("arbiter-{}", ++counter);
}
}  // namespace

struct Arbiter::Impl {
  explicit Impl(std::string thread_name)
      : name(std::move(thread_name)), work(asio::make_work_guard(context)) {
    // Started in the body, once the members that the thread uses have been built.
    thread = std::thread([this] {
      base::set_current_thread_name(name);
      try {
        context.run();
      } catch (const std::exception& e) {
        base::log::error("rt", "event loop of {} ended by an exception: {}", name, e.what());
      }
    });
  }

  ~Impl() {
    stop();
    if (thread.joinable()) thread.join();
  }

  void stop() {
    // Dropping the guard alone would let queued work finish; stopping the context makes run()
    // return without it.
    work.reset();
    context.stop();
  }

  std::string name;
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

Arbiter::Arbiter() : Arbiter(next_arbiter_name()) {}
Arbiter::Arbiter(std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {}
Arbiter::Arbiter(Arbiter&&) noexcept = default;
Arbiter& Arbiter::operator=(Arbiter&&) noexcept = default;
Arbiter::~Arbiter() {
  if (impl_ && impl_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from a handler on its own loop: the loop cannot be torn down under itself.
    impl_->stop();
    // The Impl stays allocated, because the detached thread still uses its context and name until
    // run() returns.
    impl_->thread.detach();
    (void)impl_.release();
  }
}

Executor Arbiter::executor() const {
  return impl_->context.get_executor();
}

const std::string& Arbiter::name() const {
  return impl_->name;
}

void Arbiter::stop() {
  impl_->stop();
}

void Arbiter::join() {
  // A thread cannot join itself, and a second call finds nothing joinable and returns.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

}  // namespace rt
