// The session controller's share of the event stream: 100,000 application events, most of
// kinds the controller does not use, published on the event bus and received by the
// controller's model actor on the GUI thread ("controller"), against an actor on the same
// thread that ignores every event ("ignoring"), both in the same iteration, taking turns at
// going first. One event in 100 is one the controller applies (a channel-discovery notice,
// which it turns into a signal).
// Counters "<path>_us" and "controller/ignoring"; the controller's path should stay within 2x.
// Run: build-rel/bench/bridge/controller_event_bench

#include <benchmark/benchmark.h>

#include "db/support.hpp"
#include "gui_support.hpp"
#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin/gui/controller/handlers.hpp"
#include "tessarin_proto/events.hpp"

namespace {

namespace events = tessarin_proto::events;
using tessarin::gui::controller::TessarinController;
using tessarin_bench::Clock;
using tessarin_bench::PathTimes;

constexpr int kControllerEvents = 100'000;
constexpr int kAppliedEvery = 100;

// Counts what it receives and looks at nothing.
class IgnoringActor : public rt::Actor<IgnoringActor> {
 public:
  explicit IgnoringActor(int* received) : received_(received) {}
  void handle(events::EventReceived, Context&) { ++*received_; }

 private:
  int* received_;
};

// The events of one round; every hundredth is one the controller applies. They are queued to
// the subscriber at once (as the bus's queued publication does): 100,000 publications each
// waiting for room in the subscriber's mailbox would measure the waiting, not the receiver.
void publish_round(const rt::Addr<events::EventBus>& bus) {
  for (int i = 1; i <= kControllerEvents; ++i) {
    if (i % kAppliedEvery == 0) {
      bus.do_send(events::PublishEventQueued::from(events::ChannelDiscoveryChanged{}));
    } else {
      bus.do_send(events::PublishEventQueued::from(
          events::NotificationsSuppressedChanged{.suppressed = i % 2 == 0}));
    }
  }
}

void BM_ControllerEvents(benchmark::State& state) {
  tessarin_bench::BenchGui& gui = tessarin_bench::bench_gui();
  rt::Arbiter system("bench-bus");
  auto controller_bus = rt::start<events::EventBus>(system.executor());
  auto ignoring_bus = rt::start<events::EventBus>(system.executor());

  TessarinController controller;
  int applied = 0;
  QObject::connect(&controller, &TessarinController::channelDiscoveryChanged, [&] { ++applied; });
  auto model_actor = tessarin::actor::start_model_actor(&controller, gui.gui->executor());
  controller_bus.do_send(events::SubscribeEvents<TessarinController::Actor>{model_actor});

  int ignored = 0;
  auto ignoring = rt::start<IgnoringActor>(gui.gui->executor(), &ignored);
  ignoring_bus.do_send(events::SubscribeEvents<IgnoringActor>{ignoring});

  auto controller_round = [&](PathTimes& times) {
    auto start = Clock::now();
    int applied_target = applied + kControllerEvents / kAppliedEvery;
    publish_round(controller_bus);
    tessarin_bench::pump_until([&] { return applied >= applied_target; });
    return times.add("controller", start);
  };
  auto ignoring_round = [&](PathTimes& times) {
    auto start = Clock::now();
    int ignored_target = ignored + kControllerEvents;
    publish_round(ignoring_bus);
    tessarin_bench::pump_until([&] { return ignored >= ignored_target; });
    times.add("ignoring", start);
  };
  // One untimed round of each path first: the process's first round grows the heap from
  // nothing while the bus thread frees into it, and costs many times a later one, whichever
  // path it belongs to; taking turns within the iterations cannot share that out.
  PathTimes warm_up;
  controller_round(warm_up);
  ignoring_round(warm_up);
  PathTimes times;
  // The paths take turns at going first: the first one of an iteration grows the heap that the
  // second one reuses.
  bool controller_first = true;
  for (auto _ : state) {
    if (!controller_first) ignoring_round(times);
    state.SetIterationTime(controller_round(times));
    if (controller_first) ignoring_round(times);
    controller_first = !controller_first;
  }
  state.SetItemsProcessed(state.iterations() * kControllerEvents);
  times.report(state, {{"controller", "ignoring"}});
  controller_bus.do_send(events::Shutdown{});
  ignoring_bus.do_send(events::Shutdown{});
}
BENCHMARK(BM_ControllerEvents)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
