// Application events through a model actor on the GUI thread, beside the bare GUI-executor post
// that bounds them. Each iteration moves kEvents items to the GUI thread and waits until the
// last one was applied there.
//   BusThroughWithModel: the event bus (on its own thread) fans each event out to a subscribed
//   model actor, whose handler applies it to the live model object through with_model.
//   GuiExecutorPost: another thread posts kEvents handlers to the GUI executor directly.

#include <benchmark/benchmark.h>

#include <atomic>

#include <boost/asio/post.hpp>

#include "gui_support.hpp"
#include "rt/arbiter.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_proto/events.hpp"

namespace {

constexpr int kEvents = 2000;

namespace events = tessarin_proto::events;

// A connected model without QML: it counts the events applied to it.
class CountingModel : public tessarin::actor::ConnectedModel {
 public:
  void reinit(const tessarin::actor::SharedActors&, rt::Executor) override {}
  std::string_view log_target() const override { return "tessarin::bench::model"; }
  void on_event(const events::AppEvent&) { ++applied; }
  int applied = 0;

 protected:
  void emit_ready_changed() override {}
};

using GuiWorld = tessarin_bench::BenchGui;
using tessarin_bench::pump_until;

GuiWorld& world() {
  return tessarin_bench::bench_gui();
}

void BusThroughWithModel(benchmark::State& state) {
  GuiWorld& gui = world();
  rt::Arbiter system("bench-bus");
  auto bus = rt::start<events::EventBus>(system.executor());
  CountingModel model;
  auto actor = tessarin::actor::start_model_actor(&model, gui.gui->executor());
  bus.do_send(events::SubscribeEvents<tessarin::actor::ConnectedModelActor<CountingModel>>{actor});
  for (auto _ : state) {
    int target = model.applied + kEvents;
    for (int i = 0; i < kEvents; ++i) {
      bus.do_send(events::PublishEvent::from(
          events::NotificationsSuppressedChanged{.suppressed = i % 2 == 0}));
    }
    pump_until([&] { return model.applied >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  bus.do_send(events::Shutdown{});
}
BENCHMARK(BusThroughWithModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void GuiExecutorPost(benchmark::State& state) {
  GuiWorld& gui = world();
  rt::Arbiter sender("bench-sender");
  int applied = 0;
  for (auto _ : state) {
    int target = applied + kEvents;
    boost::asio::post(sender.executor(), [&, executor = gui.gui->executor()] {
      for (int i = 0; i < kEvents; ++i) boost::asio::post(executor, [&] { ++applied; });
    });
    pump_until([&] { return applied >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(GuiExecutorPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
