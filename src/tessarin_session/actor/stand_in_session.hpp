#pragma once

// For tests: an actor that stands in for the session actor (XmppActor) behind a SessionLink.
// It handles every message the owner task sends and records the ones whose effects a test
// checks: the reasons of PoisonConnection and the tracked sends reported as failed.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/session_link.hpp"

namespace tessarin_session::actor::testing {

// What the stand-in received, readable from any thread.
class SessionRecord {
 public:
  struct Failed {
    std::string local_id;
    std::string error;
    bool operator==(const Failed&) const = default;
  };

  std::vector<std::string> poisons() const {
    std::lock_guard lock(mutex_);
    return poisons_;
  }
  std::vector<Failed> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  void add_poison(std::string reason) {
    std::lock_guard lock(mutex_);
    poisons_.push_back(std::move(reason));
  }
  void add_failed(Failed failed) {
    std::lock_guard lock(mutex_);
    failed_.push_back(std::move(failed));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> poisons_;
  std::vector<Failed> failed_;
};

class StandInSession : public rt::Actor<StandInSession> {
 public:
  explicit StandInSession(std::shared_ptr<SessionRecord> record) : record_(std::move(record)) {}

  void handle(messages::PoisonConnection m, Context&) { record_->add_poison(std::move(m.reason)); }
  void handle(messages::OutboundTransportFailed m, Context&) {
    record_->add_failed({m.tracked.command.local_id.str(), std::move(m.error)});
  }
  void handle(messages::SetSmCell, Context&) {}
  // Settles nothing itself: every stanza goes on to normal routing.
  messages::InterceptInboundStanza::Reply handle(messages::InterceptInboundStanza m, Context&) {
    return std::move(m.stanza);
  }
  void handle(messages::XmppInboundEvent, Context&) {}
  void handle(messages::XmppInboundPresenceBatch, Context&) {}
  void handle(messages::InjectStashedStanza, Context&) {}
  void handle(messages::OutboundTransportSent, Context&) {}
  void handle(messages::OutboundStanzaSequenced, Context&) {}

 private:
  std::shared_ptr<SessionRecord> record_;
};

// A running stand-in, its record and the link to it.
struct StandIn {
  std::shared_ptr<SessionRecord> record = std::make_shared<SessionRecord>();
  rt::Addr<StandInSession> address;
  SessionLink link;

  explicit StandIn(rt::Executor executor)
      : address(rt::start<StandInSession>(std::move(executor), record)),
        link(SessionLink::of(address)) {}
};

// The session's thread with a stand-in on it, and the owner_exit signal the owner task gets.
struct SessionThread {
  rt::Arbiter loop{"xmpp-system"};
  StandIn session{loop.executor()};
  rt::Notify owner_exit;
};

}  // namespace tessarin_session::actor::testing
