#include "tessarin_session/actor/owner_loop.hpp"

#include <exception>
#include <utility>

#include "rt/race.hpp"
#include "tessarin_session/actor/owner_reader.hpp"
#include "tessarin_session/actor/owner_router.hpp"

namespace tessarin_session::actor {

namespace {

// Ends normally whatever `work` does, keeping its exception (a cancellation too) for the caller.
rt::Task<void> keeping_failure(rt::Task<void> work, std::exception_ptr& failure) {
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

rt::Task<void> run_beside(rt::Task<void> background, rt::Task<void> work) {
  // first_of waits for the first branch that ends without an exception, so a failed `work` has to
  // end normally here and be rethrown below.
  std::exception_ptr failure;
  auto kept = keeping_failure(std::move(work), failure);
  co_await rt::first_of(std::move(background), std::move(kept));
  if (failure) std::rethrow_exception(failure);
}

rt::Task<void> run_stream_loop(OwnerLoop& loop) {
  auto [inbound_tx, inbound_rx] = rt::mpsc::channel<messages::InboundItem>(kInboundQueueDepth);
  // The reporter never ends by itself: the loop ends when the reader has stopped and the router
  // has drained the queue.
  auto reporter = owner_stats::run_reporter(loop.stats);
  auto reader = run_reader(loop, std::move(inbound_tx));
  auto router =
      route_inbound(std::move(inbound_rx), loop.session, loop.stats, loop.flags.resume_attempted);
  rt::Task<void> both = rt::both_of(std::move(reader), std::move(router));
  auto running = run_beside(std::move(reporter), std::move(both));
  co_await std::move(running);
}

}  // namespace tessarin_session::actor
