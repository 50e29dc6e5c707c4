#pragma once

// The room archive catch-up worker: a task on the session's thread for the life of the actor,
// taking CatchupWork from its queue (at most four rooms at once) and dropping work of an ended
// session generation. The catch-up itself comes with the archive work; until then each item
// is let go, which announces its room as no longer syncing.

#include <atomic>
#include <cstdint>
#include <memory>

#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "rt/semaphore.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/catchup.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor {

struct CatchupWorkerInputs {
  rt::mpsc::Receiver<CatchupWork> queue;
  // A second sending end, for requeueing.
  rt::mpsc::UnboundedSender<CatchupWork> requeue;
  rt::Addr<XmppActor> actor;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation;
  rt::Semaphore permits{4};
};

// Runs until the queue closes.
rt::Task<void> run_catchup_worker(CatchupWorkerInputs inputs);

}  // namespace tessarin_session::actor
