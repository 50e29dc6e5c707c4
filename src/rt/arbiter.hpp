#pragma once

// An Arbiter is a named thread running one event loop: actors and tasks placed on its executor
// run there, one handler at a time.
//
//   rt::Arbiter system("xmpp-system");
//   auto bus = rt::start<EventBus>(system.executor());
//
// Semantics:
// - The thread starts in the constructor, is named with base::set_current_thread_name (log
//   lines show the name) and runs until stop().
// - stop() ends the loop soon, from any thread; work still queued does not run. The destructor
//   stops the loop, joins the thread, and then destroys whatever was left on the executor:
//   suspended coroutines are destroyed (their destructors run), actors on it are destroyed
//   without stopped(), their mailboxes close, and tasks on it count as cancelled.
// - The executor must not be used (spawn, post) after the Arbiter is destroyed; addresses of
//   actors that lived on it stay safe to use and report a closed mailbox.

#include <memory>
#include <string>

#include "rt/executor.hpp"

namespace rt {

class Arbiter {
 public:
  // A thread named "arbiter-N" (N counts the unnamed arbiters of the process from 1).
  Arbiter();
  explicit Arbiter(std::string name);
  Arbiter(Arbiter&&) noexcept;
  Arbiter& operator=(Arbiter&&) noexcept;
  ~Arbiter();

  Executor executor() const;
  const std::string& name() const;

  // Ends the event loop; returns at once. Safe from any thread, also the arbiter's own.
  void stop();
  // Waits for the thread to end (after stop()). Does nothing on the arbiter's own thread.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
