#pragma once

// A counting semaphore for tasks: at most N holders at a time.
//
//   rt::Semaphore joins(2);                           // copies share the same permits
//   rt::Semaphore::Permit permit = co_await joins.acquire();
//   // ... the permit goes back when `permit` is destroyed
//
// Semantics: acquire() waits until a permit is free; waiters are woken when a permit comes
// back and the first to run takes it (no strict first-come order). A cancelled acquire() takes
// nothing. Usable from any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include "rt/executor.hpp"

namespace rt {

class Semaphore {
  struct State;

 public:
  // One permit, returned to its semaphore on destruction. An empty Permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  Task<Permit> acquire() const;
  std::optional<Permit> try_acquire() const;
  void add_permits(std::size_t count) const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rt
