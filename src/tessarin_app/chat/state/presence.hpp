#pragma once

// The chat state actor's presence store writes. Module tessarin_app::chat::state::presence (the
// actor's presence operations are members of ChatStateActor, in presence.cpp).

#include <memory>
#include <string>

#include "rt/executor.hpp"
#include "tessarin_core/models/presence.hpp"

namespace tessarin_app::chat::state::presence {

// Stores presence changes in the background, each in a transaction of its own, one after
// another in the order given. A burst of changes (a roster's worth at sign-in) then holds one
// database connection instead of queueing a task per change for the pool, where the last of
// them would wait past the pool's time-out and be lost; the changes queued when a turn starts
// (at most 64) are stored back to back on the connection, without a wake-up of the executor
// between two of them. A failed write is logged, never retried. Used on one executor's thread
// only.
class PresenceWriter {
 public:
  PresenceWriter();
  // Queues the change; starts the writing on `executor` unless it runs.
  void spawn_presence_write(rt::Executor executor, std::string account,
                            tessarin_core::models::PresenceUpdate update);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace tessarin_app::chat::state::presence
