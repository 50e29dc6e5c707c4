#pragma once

// For the chat state actor's tests: the actor on a worker thread beside a real event bus with a
// recorder on a "system" thread, over the process-wide database in throw-away directories.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/run_on_test_support.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/chat/state.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace tessarin_app::chat::state::test_support {

using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;

class ChatStateHarness {
 public:
  // With `account` set before the first message (the last used account is not read then).
  explicit ChatStateHarness(std::string account)
      : bus_(rt::start<tessarin_proto::events::EventBus>(system_.executor())),
        recorder_(rt::start<EventRecorder>(system_.executor(), events_)) {
    auto subscribing = bus_.send(tessarin_proto::events::SubscribeEvents<EventRecorder>{recorder_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
    auto actor = std::make_unique<ChatStateActor>();
    actor->account = std::move(account);
    actor_ = actor.get();
    address_ = rt::start(worker_.executor(), std::move(actor));
  }

  const rt::Addr<ChatStateActor>& address() const { return *address_; }
  const EventRecord& events() const { return *events_; }

  template <class M>
  auto send(M message) {
    auto sending = address_->send(std::move(message));
    return rt::test_support::block_on(worker_.executor(), std::move(sending));
  }

  // Gives the actor the bus, and subscribes it to the bus when `subscribed`.
  void connect(bool subscribed = true) {
    if (subscribed) {
      auto subscribing =
          bus_.send(tessarin_proto::events::SubscribeEvents<ChatStateActor>{*address_});
      (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
    }
    (void)send(messages::SetBroker{bus_});
  }

  // Publishes an event and waits until the actor has handled it (not the tasks it started).
  void publish(tessarin_proto::events::AppEvent event) {
    auto publishing = bus_.send(tessarin_proto::events::PublishEventQueued::from(std::move(event)));
    (void)rt::test_support::block_on(system_.executor(), std::move(publishing));
    (void)send(messages::GetSettings{});
  }

  // Publishes a marker and waits until the recorder has it: every event posted to the bus
  // before this call is recorded then. Returns the number of events recorded before the marker.
  std::size_t settle_bus() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    bus_.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ContactAdded{.jid = marker}));
    std::size_t before = 0;
    const bool seen = rt::test_support::eventually([&] {
      const auto names = events_->names();
      const auto added = events_->of<tessarin_proto::events::ContactAdded>();
      if (added.empty() || added.back().jid != marker) return false;
      before = names.size() - 1;
      return true;
    });
    if (!seen) throw std::runtime_error("the bus did not deliver the marker");
    return before;
  }

  // Runs `f(actor)` on the actor's thread, between its messages, and gives its result.
  template <class F>
  auto on_actor(F f) {
    return rt::test_support::run_on(worker_.executor(), actor_, std::move(f));
  }

 private:
  rt::Arbiter system_{"chat-state-test-system"};
  rt::Arbiter worker_{"chat-state-test-worker"};
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  rt::Addr<tessarin_proto::events::EventBus> bus_;
  rt::Addr<EventRecorder> recorder_;
  ChatStateActor* actor_ = nullptr;
  std::optional<rt::Addr<ChatStateActor>> address_;
  int markers_ = 0;
};

}  // namespace tessarin_app::chat::state::test_support
