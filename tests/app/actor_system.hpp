#pragma once

// The application's actors as the process builds them, on an "xmpp-system" thread of the test,
// with the session pointed at a Prosody fixture (STARTTLS, trusting its certificate) and a
// recorder of every event of the bus. The actors are dropped before their thread ends.
//
//   ActorSystem system(*server_);
//   system.command(messages::ConnectXmppProfileRequested{...});
//   system.wait_online("alice@localhost");

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/prosody/prosody.hpp"
#include "proto/live_client.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/record_test_support.hpp"

namespace tessarin_test::app {

class ActorSystem {
 public:
  // Each wait outlasts the session's own deadlines and a keepalive cycle of the server.
  static constexpr rt::Duration kPatience = std::chrono::seconds(75);

  explicit ActorSystem(const Prosody& server) {
    tessarin_session::actor::ServerOverrides overrides{
        .starttls = proto::reach(server, proto::ConnectionMethod::StartTls)};
    auto build = [](rt::Executor system, tessarin_session::actor::ServerOverrides overrides)
        -> rt::Task<tessarin_app::actor::Actors> {
      co_return tessarin_app::actor::Actors::create(std::move(system), std::move(overrides));
    };
    actors_.emplace(rt::test_support::block_on(system_.executor(),
                                               build(system_.executor(), std::move(overrides))));
    recorder_ = rt::start<Recorder>(system_.executor(), events_);
    auto subscribing =
        actors_->event_bus.send(tessarin_proto::events::SubscribeEvents<Recorder>{*recorder_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
  }
  ~ActorSystem() { actors_.reset(); }
  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;

  const tessarin_app::actor::Actors& actors() const { return *actors_; }
  rt::Executor executor() { return system_.executor(); }
  const tessarin_proto::events::test_support::EventRecord& events() const { return *events_; }

  // Sends a message to the command actor and waits for its reply.
  template <class M>
  auto command(M message) {
    auto sending = actors_->command.send(std::move(message));
    return rt::test_support::block_on(system_.executor(), std::move(sending), kPatience);
  }
  // Sends a message to the session actor and waits for its reply.
  template <class M>
  auto session(M message) {
    auto sending = actors_->xmpp.send(std::move(message));
    return rt::test_support::block_on(system_.executor(), std::move(sending), kPatience);
  }

  // How often the session announced `jid` connected so far.
  std::size_t count_online(const std::string& jid) const {
    std::size_t count = 0;
    for (const auto& change : events_->of<tessarin_proto::events::ConnectionChanged>()) {
      if (change.connected && change.jid == jid) ++count;
    }
    return count;
  }
  bool wait_online(const std::string& jid, std::size_t times = 1) const {
    return rt::test_support::eventually([&] { return count_online(jid) >= times; }, kPatience);
  }

 private:
  using Recorder = tessarin_proto::events::test_support::EventRecorder;

  rt::Arbiter system_{"xmpp-system"};
  std::optional<tessarin_app::actor::Actors> actors_;
  std::shared_ptr<tessarin_proto::events::test_support::EventRecord> events_ =
      std::make_shared<tessarin_proto::events::test_support::EventRecord>();
  std::optional<rt::Addr<Recorder>> recorder_;
};

}  // namespace tessarin_test::app
