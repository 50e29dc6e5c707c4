#pragma once

// What the session actor's integration tests share: the process-wide network kind and
// analytics consent set for one test, and the session's connection events read back.

#include <string>
#include <vector>

#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_test::session {

using tessarin_session::actor::test_support::EventRecord;
using tessarin_session::actor::test_support::SessionHarness;

// An unmetered network (connecting is allowed) and the analytics consent that lets the
// session record its diagnostic events, for one test.
class ConnectableScope {
 public:
  ConnectableScope() : kind_(tessarin_core::network::current()) {
    tessarin_core::network::set(tessarin_core::network::NetworkKind::Unmetered);
    tessarin_core::settings::set_privacy_policy_agreed(true);
    tessarin_core::settings::set_analytics_collection_enabled(true);
  }
  ~ConnectableScope() { tessarin_core::network::set(kind_); }

 private:
  tessarin_core::network::NetworkKind kind_;
};

// The connection changes published so far, as "up"/"up resumed"/"down" with the JID.
inline std::vector<std::string> connection_changes(const EventRecord& events) {
  std::vector<std::string> changes;
  for (const auto& e : events.of<tessarin_proto::events::ConnectionChanged>()) {
    changes.push_back(std::string(e.connected ? (e.resumed ? "up resumed " : "up ") : "down ") +
                      e.jid);
  }
  return changes;
}

inline std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

}  // namespace tessarin_test::session
