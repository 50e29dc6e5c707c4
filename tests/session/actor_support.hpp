#pragma once

// What the session actor's integration tests share: the process-wide network kind and
// analytics consent set for one test, the session's connection events read back, SQL on the
// test database, numbered message bodies, and a Prosody suite with independent peers.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "proto/data_dirs.hpp"
#include "session_fixture.hpp"
#include "slix_peer.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_test::session {

using tessarin_session::actor::test_support::EventRecord;
using tessarin_session::actor::test_support::SessionHarness;
namespace messages = tessarin_session::actor::messages;

// Each wait outlasts a keepalive cycle of the server.
inline constexpr std::chrono::seconds kPatience{75};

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

// Waits until the session has published the change (as connection_changes writes it) `times`
// times.
inline bool wait_for_change(SessionHarness& session, const std::string& change,
                            std::size_t times = 1, std::chrono::seconds limit = kPatience) {
  return session.wait_for_events(
      [&](const auto& events) {
        const auto changes = connection_changes(events);
        return static_cast<std::size_t>(std::ranges::count(changes, change)) >= times;
      },
      limit);
}

// "<prefix><first>" to "<prefix><first + count - 1>".
inline std::vector<std::string> numbered(std::string_view prefix, int first, int count) {
  std::vector<std::string> bodies;
  for (int n = first; n < first + count; ++n) bodies.push_back(fmt::format("{}{}", prefix, n));
  return bodies;
}

// Waits for the route to have routed exactly `bodies`, each once, in any order: the stash of a
// handed-over stream and the live stream are two doors.
inline ::testing::AssertionResult routed_each_once(const SessionHarness& session,
                                                   const std::vector<std::string>& bodies) {
  (void)rt::test_support::eventually(
      [&] { return session.route().bodies().size() >= bodies.size(); }, kPatience);
  std::vector<std::string> routed = session.route().bodies();
  std::vector<std::string> expected = bodies;
  std::ranges::sort(routed);
  std::ranges::sort(expected);
  if (routed != expected) {
    return ::testing::AssertionFailure()
           << "routed " << ::testing::PrintToString(session.route().bodies());
  }
  return ::testing::AssertionSuccess();
}

// Posts a message carrying an acknowledgement channel (FlushAndShutdown, CloseDatabase,
// SuspendPersistSm) and waits for its acknowledgement.
template <class M>
::testing::AssertionResult acknowledged(SessionHarness& session) {
  auto [ack, acked] = rt::oneshot::channel<std::monostate>();
  session.post(M{std::move(ack)});
  if (!acked.blocking_receive_for(kPatience)) {
    return ::testing::AssertionFailure() << "no acknowledgement";
  }
  return ::testing::AssertionSuccess();
}

inline void exec_sql(const std::string& sql) {
  static rt::Arbiter loop("session-test-db");
  auto done = rt::test_support::block_on(
      loop.executor(), proto::database().run([&](SQLite::Database& db) -> base::Result<void> {
        db.exec(sql);
        return base::ok();
      }));
  ASSERT_TRUE(done) << done.error().to_string();
}

// Waits until the query on the test database gives `expected`.
inline ::testing::AssertionResult becomes(const std::string& sql, const std::string& expected) {
  std::optional<std::string> last;
  if (rt::test_support::eventually(
          [&] {
            last = proto::query_text(sql);
            return last == expected;
          },
          kPatience)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << sql << " gave " << last.value_or("(nothing)");
}

// The server's reflections of the session's own available presence that reached the route.
inline std::size_t own_presences_routed(const SessionHarness& session, std::string_view bare) {
  return static_cast<std::size_t>(
      std::ranges::count_if(session.route().routed(), [&](const auto& r) {
        return r.xml.starts_with("<presence") &&
               r.xml.find("from=\"" + std::string(bare) + "/") != std::string::npos &&
               r.xml.find("type=") == std::string::npos;
      }));
}

// The peer `host` makes the room and enters it as "carol"; the account's row for the room
// names the nick "alice". With `join` the session enters the room on its own stream, and this
// waits until the session's inbound path recorded the room joined.
inline void share_room(SessionHarness& session, SlixPeer& host, const std::string& room,
                       std::string_view account, bool join) {
  ASSERT_TRUE(host.open_room(room, "carol"));
  exec_sql(fmt::format(
      "INSERT OR REPLACE INTO chats (account, id, is_group, room_nick, muc_connected) VALUES"
      " ('{}', '{}', 1, 'alice', 0)",
      account, room));
  if (!join) return;
  session.on_actor([&](tessarin_session::actor::XmppActor& actor) {
    actor.muc.ensure_room_nick(room, "alice");
    ASSERT_TRUE(actor.conn.sender->send_stanza(
        xmpp::Element::parse("<presence xmlns='jabber:client' to='" + room +
                             "/alice'><x xmlns='http://jabber.org/protocol/muc'/></presence>")
            .value()));
  });
  ASSERT_TRUE(host.wait_for([&](const auto& events) {
    return std::ranges::any_of(events, [&](const auto& e) {
      return e["event"] == "presence" && e["from"] == room + "/alice";
    });
  }));
  ASSERT_TRUE(
      becomes(fmt::format("SELECT muc_connected FROM chats WHERE account = '{}' AND id = '{}'",
                          account, room),
              "1"));
}

class SessionProsodySuite : public OwnerProsodySuite {
 protected:
  // An independent client signed in as `user`; fails the test when it does not get online.
  SlixPeer peer(std::string_view user, const nlohmann::json& options = nlohmann::json::object()) {
    return SlixPeer::online(user, kPassword, *server_, work_.path() / std::string(user), options);
  }

  // Signs the session in and waits until it is online and available (this server keeps no
  // offline messages, so peers write only once it is).
  static ::testing::AssertionResult log_in(SessionHarness& session, std::string_view user) {
    const std::string account = std::string(user) + "@localhost";
    auto reply =
        session.send(messages::LoginProfile{.jid = account, .password = std::string(kPassword)});
    if (!reply || !reply->success) return ::testing::AssertionFailure() << "login refused";
    if (!wait_for_change(session, "up " + account)) {
      return ::testing::AssertionFailure() << "not online";
    }
    if (!rt::test_support::eventually([&] { return own_presences_routed(session, account) > 0; },
                                      kPatience)) {
      return ::testing::AssertionFailure() << "no presence";
    }
    return ::testing::AssertionSuccess();
  }

  ConnectableScope connectable_;
  tessarin_core::test_support::TempDir work_;
};

}  // namespace tessarin_test::session
