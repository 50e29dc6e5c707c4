#pragma once

// For tests: an actor that stands in for the session actor (XmppActor) behind a SessionLink,
// and for the data-usage actor.
// It answers every message the owner task sends as the session would (nothing is consumed on
// the fast path, every event is answered once recorded) and records what it got, for the test
// thread to read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/actor.hpp"
#include "rt/arbiter.hpp"
#include "rt/notify.hpp"
#include "tessarin_session/actor/messages.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/data_usage/messages.hpp"
#include "xmpp/element.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_session::actor::test_support {

// The body of a message stanza; empty for anything else.
inline std::string message_body(const xmpp::Element& stanza) {
  if (stanza.name() != "message") return {};
  return stanza.child_text("body", xmpp::ns::kClient).value_or("");
}

// What the stand-in got, in arrival order, readable from any thread.
class SessionRecord {
 public:
  struct Snapshot {
    std::vector<std::string> poisons;
    std::size_t sm_cells = 0;
    std::size_t onlines = 0;
    std::size_t disconnects = 0;
    std::optional<xmpp::stream::Online> last_online;
    // The bodies of the messages the session handled, live or injected, in that order.
    std::vector<std::string> bodies;
    // The live messages as they came, serialised.
    std::vector<std::string> messages_xml;
    std::vector<std::size_t> presence_batches;
    std::vector<std::string> injected;
    std::vector<messages::OutboundTransportFailed> transport_failed;
    std::vector<messages::OutboundTransportSent> transport_sent;
    std::vector<messages::OutboundStanzaSequenced> sequenced;
    // The traffic records it was sent in place of the data-usage actor.
    std::vector<data_usage::RecordStanza> traffic;
  };
  // A tracked send reported as failed: its local id and the error.
  struct Failed {
    std::string local_id;
    std::string error;
    bool operator==(const Failed&) const = default;
  };

  Snapshot get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // What `f` reads of the record, under its lock and without copying it.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  std::vector<std::string> poisons() const { return get().poisons; }
  std::vector<Failed> failed() const {
    std::vector<Failed> failed;
    for (const auto& m : get().transport_failed) {
      failed.push_back({m.tracked.command.local_id.str(), m.error});
    }
    return failed;
  }

  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    f(value_);
  }

 private:
  mutable std::mutex mutex_;
  Snapshot value_;
};

// Stops the stand-in, closing its mailbox.
struct StopSession {};
// Answered once every message queued before it has been handled.
struct SettleSession {};

class StandInSession : public rt::Actor<StandInSession> {
 public:
  explicit StandInSession(std::shared_ptr<SessionRecord> record) : record_(std::move(record)) {}

  void handle(StopSession, Context& ctx) { ctx.stop(); }
  void handle(SettleSession, Context&) {}
  void handle(messages::PoisonConnection m, Context&) {
    record_->update([&](auto& r) { r.poisons.push_back(std::move(m.reason)); });
  }
  void handle(messages::SetSmCell, Context&) {
    record_->update([](auto& r) { ++r.sm_cells; });
  }
  // Settles nothing itself: every stanza goes on to normal routing.
  std::optional<xmpp::Element> handle(messages::InterceptInboundStanza m, Context&) {
    return std::move(m.stanza);
  }
  void handle(messages::XmppInboundEvent m, Context&) {
    record_->update([&](auto& r) {
      if (auto* online = std::get_if<xmpp::stream::Online>(&m.event)) {
        ++r.onlines;
        r.last_online = *online;
      } else if (std::holds_alternative<xmpp::stream::Disconnected>(m.event)) {
        ++r.disconnects;
      } else if (auto* received = std::get_if<xmpp::stream::StanzaReceived>(&m.event)) {
        if (received->stanza.name() != "message") return;
        if (auto body = message_body(received->stanza); !body.empty()) r.bodies.push_back(body);
        r.messages_xml.push_back(received->stanza.to_string());
      }
    });
  }
  void handle(messages::XmppInboundPresenceBatch m, Context&) {
    record_->update([&](auto& r) { r.presence_batches.push_back(m.presences.size()); });
  }
  void handle(messages::InjectStashedStanza m, Context&) {
    record_->update([&](auto& r) {
      auto stanza = xmpp::Element::parse(m.stanza_xml);
      r.injected.push_back(std::move(m.stanza_xml));
      if (!stanza) return;
      if (auto body = message_body(*stanza); !body.empty()) r.bodies.push_back(body);
    });
  }
  void handle(messages::OutboundTransportFailed m, Context&) {
    record_->update([&](auto& r) { r.transport_failed.push_back(std::move(m)); });
  }
  void handle(messages::OutboundTransportSent m, Context&) {
    record_->update([&](auto& r) { r.transport_sent.push_back(std::move(m)); });
  }
  void handle(messages::OutboundStanzaSequenced m, Context&) {
    record_->update([&](auto& r) { r.sequenced.push_back(std::move(m)); });
  }
  void handle(data_usage::RecordStanza m, Context&) {
    record_->update([&](auto& r) { r.traffic.push_back(std::move(m)); });
  }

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

}  // namespace tessarin_session::actor::test_support
