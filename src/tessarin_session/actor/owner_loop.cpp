#include "tessarin_session/actor/owner_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tessarin_session/actor/owner_reader.hpp"
#include "tessarin_session/actor/owner_router.hpp"

namespace tessarin_session::actor {

rt::Task<void> run_stream_loop(OwnerLoop& loop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [inbound_tx, inbound_rx] = rt::mpsc::channel<messages::InboundItem>(kInboundQueueDepth);
  // The reporter never ends by itself: the loop ends when the reader has stopped and the router
  // has drained the queue.
  auto reporter = owner_stats::run_reporter(loop.stats);
  auto reader = run_reader(loop, std::move(inbound_tx));
  auto router =
      route_inbound(std::move(inbound_rx), loop.session, loop.stats, loop.flags.resume_attempted);
  co_await (std::move(reporter) || (std::move(reader) && std::move(router)));
}

}  // namespace tessarin_session::actor
