#pragma once

// One account's connection owner task on its own "xmpp-system" loop, driven from the test
// thread against the stand-in session: start an owner, queue items through its XmppSender,
// wait for what the session records and for the owner's end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_session/actor/owner_task.hpp"
#include "tessarin_session/actor/test_support.hpp"

namespace tessarin_test::session {

using tessarin_session::actor::test_support::SessionRecord;
using tessarin_session::actor::test_support::StandInSession;

class OwnerHarness {
 public:
  OwnerHarness() : session_(rt::start<StandInSession>(loop_.executor(), record_)) {}

  // Starts an owner task for `full_jid`, after the teardown of the previous one (if running).
  void start(std::string_view full_jid, std::string password,
             tessarin_session::actor::ServerOverrides server, bool force_fresh = false) {
    auto jid = xmpp::FullJid::parse(full_jid).value();
    auto [sender, receiver] = tessarin_proto::transport::XmppSender::channel();
    tessarin_session::actor::OwnerTaskInputs inputs{
        .account = jid.to_bare().str(),
        .full_jid = jid,
        .password = std::move(password),
        .force_fresh = force_fresh,
        .outbound = std::move(receiver),
        .owner_exit = owner_exit_,
        .session = tessarin_session::actor::SessionLink::of(session_),
        .outbound_counter = counter_,
        .data_usage = rt::Recipient<tessarin_session::data_usage::RecordStanza>(session_),
        .server = std::move(server)};
    std::optional<tessarin_session::actor::PreviousOwner> previous;
    if (owner_) previous = tessarin_session::actor::PreviousOwner{sender_, *owner_};
    counter_->store(0);
    sender_.emplace(std::move(sender));
    owner_ = tessarin_session::actor::spawn_owner(loop_.executor(), std::move(inputs),
                                                  std::move(previous));
  }

  const tessarin_proto::transport::XmppSender& sender() const { return *sender_; }
  tessarin_session::actor::SessionLink session() const {
    return tessarin_session::actor::SessionLink::of(session_);
  }
  rt::Executor executor() { return loop_.executor(); }
  SessionRecord::Snapshot record() const { return record_->get(); }
  std::uint64_t outbound_count() const { return counter_->load(); }

  // Waits until the session's record satisfies `condition`.
  template <class F>
  bool wait_for(F condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return rt::test_support::eventually([&] { return record_->read(condition); }, limit);
  }

  // Waits for the owner's orderly end (owner_exit).
  bool wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto waited =
        rt::test_support::block_on(loop_.executor(), rt::timeout(owner_exit_.notified(), limit));
    return waited.has_value();
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

 private:
  rt::Arbiter loop_{"xmpp-system"};
  std::shared_ptr<SessionRecord> record_ = std::make_shared<SessionRecord>();
  rt::Addr<StandInSession> session_;
  rt::Notify owner_exit_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<tessarin_proto::transport::XmppSender> sender_;
  std::optional<rt::AbortHandle> owner_;
};

}  // namespace tessarin_test::session
