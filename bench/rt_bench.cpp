// Actor message throughput and latency, beside the bare Asio post loop that bounds them.
//
// Every benchmark moves kBatch messages per iteration; "per_msg" is the time per message.
//   SameThread: the sender runs on the actor's own event-loop thread.
//   CrossThread: the sender runs on another event-loop thread.
//   DoSend: the sender queues kBatch messages without waiting, then one send() to wait for them.
//   Send: kBatch request/reply round trips, one after the other (latency).
//   AsioPost: a handler that posts itself kBatch times (same thread), or two threads posting to
//   each other kBatch times (cross thread): one hop, no mailbox, no reply.
// Clock: rt::now() (which tests can pause) beside the steady clock it reads in production.

#include <benchmark/benchmark.h>

#include <cstdint>

#include <boost/asio/post.hpp>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/test_support.hpp"

namespace {

constexpr int kBatch = 10000;

struct Inc {
  using Reply = std::uint64_t;
};

class Sink : public rt::Actor<Sink> {
 public:
  std::uint64_t handle(Inc, Context&) { return ++count_; }

 private:
  std::uint64_t count_ = 0;
};

rt::Task<void> do_send_batch(rt::Addr<Sink> sink) {
  for (int i = 0; i < kBatch; ++i) sink.do_send(Inc{});
  benchmark::DoNotOptimize(co_await sink.send(Inc{}));
}

rt::Task<void> send_batch(rt::Addr<Sink> sink) {
  for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await sink.send(Inc{}));
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_msg"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <rt::Task<void> (*Batch)(rt::Addr<Sink>), bool kCrossThread>
void BM_Actor(benchmark::State& state) {
  rt::Arbiter home("home");
  rt::Arbiter other("other");
  auto sink = rt::start<Sink>(home.executor());
  rt::Executor sender = kCrossThread ? other.executor() : home.executor();
  for (auto _ : state) rt::test_support::block_on(sender, Batch(sink));
  report(state);
}

// One handler that posts itself until the batch is done; `peer` is where every other hop goes.
struct Hop {
  rt::Executor here;
  rt::Executor peer;
  int remaining;
  std::shared_ptr<rt::oneshot::Sender<int>> done;

  void operator()() {
    if (--remaining == 0) {
      done->send(0);
      return;
    }
    boost::asio::post(peer, Hop{peer, here, remaining, std::move(done)});
  }
};

template <bool kCrossThread>
void BM_AsioPost(benchmark::State& state) {
  rt::Arbiter home("home");
  rt::Arbiter other("other");
  rt::Executor peer = kCrossThread ? other.executor() : home.executor();
  for (auto _ : state) {
    auto [done, finished] = rt::oneshot::channel<int>();
    boost::asio::post(home.executor(),
                      Hop{home.executor(), peer, kBatch,
                          std::make_shared<rt::oneshot::Sender<int>>(std::move(done))});
    benchmark::DoNotOptimize(finished.blocking_receive_for(std::chrono::seconds(60)));
  }
  report(state);
}

void BM_RuntimeNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::now());
}

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rt::Clock::now());
}

BENCHMARK(BM_SteadyClockNow)->Name("Clock/SteadyClockNow");
BENCHMARK(BM_RuntimeNow)->Name("Clock/RuntimeNow");
BENCHMARK(BM_AsioPost<false>)->Name("AsioPost/SameThread")->UseRealTime();
BENCHMARK(BM_Actor<do_send_batch, false>)->Name("DoSend/SameThread")->UseRealTime();
BENCHMARK(BM_Actor<send_batch, false>)->Name("Send/SameThread")->UseRealTime();
BENCHMARK(BM_AsioPost<true>)->Name("AsioPost/CrossThread")->UseRealTime();
BENCHMARK(BM_Actor<do_send_batch, true>)->Name("DoSend/CrossThread")->UseRealTime();
BENCHMARK(BM_Actor<send_batch, true>)->Name("Send/CrossThread")->UseRealTime();

}  // namespace
