/*
 * Takes room catch-up work off the queue until it closes, releasing each item.
 */
#include "tessarin_session/actor/catchup_worker.hpp"

#include <utility>

namespace tessarin_session::actor {

rt::Task<void> run_catchup_worker(CatchupWorkerInputs inputs) {
  while (auto work = co_await inputs.queue.receive()) {
  }
}

}  // namespace tessarin_session::actor
