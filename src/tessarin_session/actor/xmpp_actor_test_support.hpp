#pragma once

// For tests: a running session actor (XmppActor) on its own "xmpp-system" loop with a real
// event bus, a record of every event the bus delivered, and a route that records the stanzas
// the session hands on. The test thread reads what they recorded, sends messages, and looks
// at the actor's fields on its own thread between messages.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::test_support {

using tessarin_proto::events::AppEvent;
using tessarin_proto::events::EventBus;

using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;

// Records the stanzas the session routes, and how many it routed at the same time: every
// routing lets the loop run other work before it ends, so that an overlap would show. Given a
// route, it hands each stanza on to it after recording it.
class RecordingRoute final : public InboundRoute {
 public:
  struct Routed {
    std::string xml;
    std::string account;
    bool presence_batch = false;
  };

  explicit RecordingRoute(std::shared_ptr<InboundRoute> then = nullptr) : then_(std::move(then)) {}

  std::optional<xmpp::Element> take_live(XmppActor& actor, xmpp::Element stanza) override {
    if (then_) return then_->take_live(actor, std::move(stanza));
    return stanza;
  }
  rt::Task<void> resolve_and_route(XmppActor& actor, xmpp::Element stanza,
                                   std::string account) override {
    enter();
    record({stanza.to_string(), account, false});
    if (then_) {
      auto routing = then_->resolve_and_route(actor, std::move(stanza), std::move(account));
      co_await std::move(routing);
    } else {
      auto yielding = yield();
      co_await std::move(yielding);
    }
    leave();
  }
  rt::Task<void> route_presences(XmppActor& actor, std::vector<xmpp::Element> presences,
                                 std::string account) override {
    enter();
    for (auto& presence : presences) record({presence.to_string(), account, true});
    if (then_) {
      auto routing = then_->route_presences(actor, std::move(presences), std::move(account));
      co_await std::move(routing);
    } else {
      auto yielding = yield();
      co_await std::move(yielding);
    }
    leave();
  }

  std::vector<Routed> routed() const {
    std::lock_guard lock(mutex_);
    return routed_;
  }
  // The bodies of the routed messages, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> found;
    for (const Routed& r : routed()) {
      auto stanza = xmpp::Element::parse(r.xml);
      if (!stanza || stanza->name() != "message") continue;
      if (auto body = stanza->child_text("body", "jabber:client")) found.push_back(*body);
    }
    return found;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  static rt::Task<void> yield() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  void enter() {
    std::lock_guard lock(mutex_);
    most_at_once_ = std::max(most_at_once_, ++at_once_);
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --at_once_;
  }
  void record(Routed routed) {
    std::lock_guard lock(mutex_);
    routed_.push_back(std::move(routed));
  }

  std::shared_ptr<InboundRoute> then_;
  mutable std::mutex mutex_;
  std::vector<Routed> routed_;
  std::size_t at_once_ = 0;
  std::size_t most_at_once_ = 0;
};

// For SessionHarness: the recording route hands the stanzas on to `route`.
struct RecordThen {
  std::shared_ptr<InboundRoute> route;
};

class SessionHarness {
 public:
  SessionHarness(ServerOverrides server, RecordThen then)
      : SessionHarness(std::move(server), std::shared_ptr<InboundRoute>(),
                       std::make_shared<RecordingRoute>(std::move(then.route))) {}
  // `route` takes the received stanzas in place of the recording route.
  explicit SessionHarness(ServerOverrides server = {}, std::shared_ptr<InboundRoute> route = {},
                          std::shared_ptr<RecordingRoute> recording = {})
      : route_(recording ? std::move(recording) : std::make_shared<RecordingRoute>()),
        bus_(rt::start<EventBus>(loop_.executor())),
        recorder_(rt::start<EventRecorder>(loop_.executor(), events_)) {
    auto subscribing = bus_.send(tessarin_proto::events::SubscribeEvents<EventRecorder>{recorder_});
    (void)rt::test_support::block_on(loop_.executor(), std::move(subscribing));
    if (!route) route = route_;
    auto actor = std::make_unique<XmppActor>(bus_, std::move(server), std::move(route));
    actor_ = actor.get();
    outlived_.heartbeat = actor->telemetry.heartbeat_ms;
    states_.emplace(actor->connection_state());
    address_ = rt::start(loop_.executor(), std::move(actor));
    // The first message is handled after started().
    auto asking = address_->send(messages::MamSessionStillCurrent{});
    (void)rt::test_support::block_on(loop_.executor(), std::move(asking));
  }

  rt::Executor executor() { return loop_.executor(); }
  const rt::Addr<XmppActor>& address() const { return *address_; }
  const rt::Addr<EventBus>& bus() const { return bus_; }
  const EventRecord& events() const { return *events_; }
  const RecordingRoute& route() const { return *route_; }
  // The connection state as any other thread reads it.
  tessarin_core::connection::ConnectionState state() const { return *states_->borrow(); }

  // Sends a message and waits for the reply.
  template <class M>
  auto send(M message) {
    auto sending = address_->send(std::move(message));
    return rt::test_support::block_on(loop_.executor(), std::move(sending));
  }
  template <class M>
  void post(M message) {
    address_->do_send(std::move(message));
  }
  // Runs `f(actor)` on the actor's thread, between its messages, and gives its result. Every
  // call goes through the one coroutine of run_on_actor: a coroutine for each function given
  // would be compiled (under the sanitizers) for every call in every test. The function and
  // its result live in the task, which may outlive a wait that gave up.
  template <class F>
  auto on_actor(F f) {
    using R = std::invoke_result_t<F&, XmppActor&>;
    if constexpr (std::is_void_v<R>) {
      run_on_actor(std::move(f));
    } else {
      auto result = std::make_shared<std::optional<R>>();
      run_on_actor(
          [f = std::move(f), result](XmppActor& actor) mutable { result->emplace(f(actor)); });
      return std::move(**result);
    }
  }
  // Waits until the events satisfy `condition`.
  template <class F>
  bool wait_for_events(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return rt::test_support::eventually([&] { return condition(*events_); }, limit);
  }

 private:
  using ActorFunction = std::move_only_function<void(XmppActor&)>;
  static rt::Task<void> call_on_actor(ActorFunction f, XmppActor* actor) {
    f(*actor);
    co_return;
  }
  void run_on_actor(ActorFunction f) {
    rt::test_support::block_on(loop_.executor(), call_on_actor(std::move(f), actor_));
  }

  // Destroyed after the loop: by then the actor must be gone with it (a session kept alive by
  // something else would leak into the next test, its watchdog thread warning of stalls).
  struct OutlivedCheck {
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
    ~OutlivedCheck() {
      if (heartbeat && heartbeat->load() != 0) ADD_FAILURE() << "the session outlived its loop";
    }
  };

  OutlivedCheck outlived_;
  rt::Arbiter loop_{"xmpp-system"};
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::shared_ptr<RecordingRoute> route_;
  rt::Addr<EventBus> bus_;
  rt::Addr<EventRecorder> recorder_;
  XmppActor* actor_ = nullptr;
  std::optional<rt::watch::Receiver<tessarin_core::connection::ConnectionState>> states_;
  std::optional<rt::Addr<XmppActor>> address_;
};

}  // namespace tessarin_session::actor::test_support
