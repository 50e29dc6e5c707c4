#pragma once

// For the command actor's tests: a harness that runs the actor on a worker thread beside a real
// event bus on a "system" thread, with every event recorded, and a stand-in session actor that
// records the session messages it gets and answers them as the test scripts it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/run_on_test_support.hpp"
#include "rt/test_support.hpp"
#include "rt/watch.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/messages/services.hpp"

namespace tessarin_app::commands::test_support {

using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
namespace session_messages = tessarin_session::actor::messages;

// What the stand-in session got and how it answers, shared with the test's thread.
class SessionScript {
 public:
  // The names of the messages received, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void note(std::string name) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(name));
    noted_.notify_all();
  }
  // Waits until a message with this name and text was received; false after `limit`.
  bool wait_for(const std::string& entry,
                std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return noted_.wait_for(lock, limit, [&] {
      return std::find(received_.begin(), received_.end(), entry) != received_.end();
    });
  }
  // The answer to a request by its message name; success when none is set.
  void answer(std::string name, session_messages::SimpleResponse reply) {
    std::lock_guard lock(mutex_);
    answers_[std::move(name)] = std::move(reply);
  }
  session_messages::SimpleResponse answer_of(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = answers_.find(name);
    return found == answers_.end() ? session_messages::SimpleResponse::ok() : found->second;
  }
  // Requests by this name wait for `release` before answering.
  void hold(std::string name, rt::Notify release) {
    std::lock_guard lock(mutex_);
    held_.insert_or_assign(std::move(name), std::move(release));
  }
  std::optional<rt::Notify> held(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = held_.find(name);
    if (found == held_.end()) return std::nullopt;
    return found->second;
  }
  // Events the stand-in publishes when it has handled the named request.
  void publish_after(std::string name, std::function<tessarin_proto::events::AppEvent()> make) {
    std::lock_guard lock(mutex_);
    publish_[std::move(name)] = std::move(make);
  }
  std::function<tessarin_proto::events::AppEvent()> publication(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = publish_.find(name);
    return found == publish_.end() ? nullptr : found->second;
  }
  session_messages::SessionStatus status;
  session_messages::AccountListPayload accounts;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable noted_;
  std::vector<std::string> received_;
  std::map<std::string, session_messages::SimpleResponse> answers_;
  std::map<std::string, rt::Notify> held_;
  std::map<std::string, std::function<tessarin_proto::events::AppEvent()>> publish_;
};

// Handles the session messages of XmppLink: records each, waits while the script holds it,
// publishes what the script says and answers the scripted reply.
class StandInSession : public rt::Actor<StandInSession> {
 public:
  StandInSession(std::shared_ptr<SessionScript> script,
                 rt::Addr<tessarin_proto::events::EventBus> bus)
      : script_(std::move(script)), bus_(std::move(bus)) {}

  rt::Task<session_messages::SimpleResponse> handle(session_messages::LoginProfile m, Context&) {
    auto answering = request("LoginProfile " + m.jid);
    co_return co_await std::move(answering);
  }
  rt::Task<session_messages::AccountListPayload> handle(session_messages::ListAccounts, Context&) {
    auto answering = request("ListAccounts");
    (void)co_await std::move(answering);
    co_return script_->accounts;
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::ConnectAccount m, Context&) {
    auto answering = request("ConnectAccount " + m.jid);
    co_return co_await std::move(answering);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::RemoveAccount m, Context&) {
    auto answering = request("RemoveAccount " + m.jid);
    co_return co_await std::move(answering);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::DeleteServerAccount,
                                                    Context&) {
    auto answering = request("DeleteServerAccount");
    co_return co_await std::move(answering);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::ForgetSavedProfile,
                                                    Context&) {
    auto answering = request("ForgetSavedProfile");
    co_return co_await std::move(answering);
  }
  rt::Task<session_messages::SimpleResponse> handle(session_messages::DisconnectAndShutdown,
                                                    Context&) {
    auto answering = request("DisconnectAndShutdown");
    co_return co_await std::move(answering);
  }
  void handle(session_messages::StartIbrFlow m, Context&) {
    script_->note("StartIbrFlow " + m.server);
  }
  void handle(session_messages::SubmitIbrForm, Context&) { script_->note("SubmitIbrForm"); }
  void handle(session_messages::CancelIbrFlow, Context&) { script_->note("CancelIbrFlow"); }
  void handle(session_messages::SuspendDisconnect m, Context&) {
    script_->note(m.network_blocked ? "SuspendDisconnect network" : "SuspendDisconnect");
  }
  void handle(session_messages::SuspendReconnect m, Context&) {
    script_->note(m.force ? "SuspendReconnect force" : "SuspendReconnect");
  }
  rt::Task<session_messages::SessionStatus> handle(session_messages::GetSessionStatus, Context&) {
    auto answering = request("GetSessionStatus");
    (void)co_await std::move(answering);
    co_return script_->status;
  }

 private:
  // The name is the message's name, then its JID when it carries one; the script's answers,
  // holds and publications go by the message's name alone.
  rt::Task<session_messages::SimpleResponse> request(std::string noted) {
    script_->note(noted);
    const std::string name = noted.substr(0, noted.find(' '));
    if (auto release = script_->held(name)) co_await release->notified();
    if (auto make = script_->publication(name)) {
      bus_.do_send(tessarin_proto::events::PublishEvent::from(make()));
    }
    co_return script_->answer_of(name);
  }

  std::shared_ptr<SessionScript> script_;
  rt::Addr<tessarin_proto::events::EventBus> bus_;
};

// The command actor on a worker thread, a real event bus with a recorder on a system thread,
// the session's connection state driven by the test, and optionally a stand-in session.
class CommandHarness {
 public:
  CommandHarness()
      : bus_(rt::start<tessarin_proto::events::EventBus>(system_.executor())),
        recorder_(rt::start<EventRecorder>(system_.executor(), events_)) {
    auto subscribing = bus_.send(tessarin_proto::events::SubscribeEvents<EventRecorder>{recorder_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
    auto actor = std::make_unique<CommandActor>(bus_, states_.subscribe());
    actor_ = actor.get();
    address_ = rt::start(worker_.executor(), std::move(actor));
  }

  // Starts the stand-in session and hands it to the command actor.
  void with_session() {
    session_ = rt::start<StandInSession>(system_.executor(), script_, bus_);
    address_->do_send(messages::SetXmppActor{XmppLink::of(*session_)});
  }
  // Subscribes the command actor to the bus, as the actor system does.
  void subscribe() {
    auto subscribing = bus_.send(tessarin_proto::events::SubscribeEvents<CommandActor>{*address_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
  }

  const rt::Addr<CommandActor>& address() const { return *address_; }
  const rt::Addr<tessarin_proto::events::EventBus>& bus() const { return bus_; }
  const EventRecord& events() const { return *events_; }
  SessionScript& script() { return *script_; }
  rt::Executor worker() { return worker_.executor(); }
  rt::watch::Sender<tessarin_core::connection::ConnectionState>& states() { return states_; }

  template <class M>
  auto send(M message, rt::Duration limit = std::chrono::seconds(20)) {
    auto sending = address_->send(std::move(message));
    return rt::test_support::block_on(worker_.executor(), std::move(sending), limit);
  }
  template <class M>
  void post(M message) {
    address_->do_send(std::move(message));
  }
  // Publishes an event on the bus and waits until the command actor has handled it: the event
  // is in every subscriber's mailbox when the bus replies, and a request queued behind it in
  // the command actor's mailbox is answered after it (a push chat that nobody has changes
  // nothing).
  void publish(tessarin_proto::events::AppEvent event) {
    auto publishing = bus_.send(tessarin_proto::events::PublishEventQueued::from(std::move(event)));
    (void)rt::test_support::block_on(system_.executor(), std::move(publishing));
    (void)send(messages::ClearPendingPushJid{.jid = "\n"});
  }
  // Runs `f(actor)` on the actor's thread, between its messages, and gives its result.
  template <class F>
  auto on_actor(F f) {
    return rt::test_support::run_on(worker_.executor(), actor_, std::move(f));
  }

 private:
  rt::Arbiter system_{"app-test-system"};
  rt::Arbiter worker_{"app-test-worker"};
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::shared_ptr<SessionScript> script_ = std::make_shared<SessionScript>();
  rt::Addr<tessarin_proto::events::EventBus> bus_;
  rt::Addr<EventRecorder> recorder_;
  rt::watch::Sender<tessarin_core::connection::ConnectionState> states_{
      tessarin_core::connection::ConnectionState{}};
  CommandActor* actor_ = nullptr;
  std::optional<rt::Addr<CommandActor>> address_;
  std::optional<rt::Addr<StandInSession>> session_;
};

}  // namespace tessarin_app::commands::test_support
