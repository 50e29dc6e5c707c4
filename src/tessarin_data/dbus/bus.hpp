#pragma once

// The message bus itself ("org.freedesktop.DBus"): name queries, name ownership, service
// activation, and signal subscriptions through match rules.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_data/dbus/connection.hpp"
#include "tessarin_data/dbus/message.hpp"

namespace tessarin_data::dbus {

inline constexpr std::string_view kBusName = "org.freedesktop.DBus";
inline constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
inline constexpr std::string_view kBusInterface = "org.freedesktop.DBus";

// A proxy to the bus daemon.
Proxy bus_daemon(Connection& connection, std::chrono::milliseconds timeout);

base::Result<bool> name_has_owner(Connection& connection, std::string_view name,
                                  std::chrono::milliseconds timeout);
// The unique name of the connection that owns `name` now.
base::Result<std::string> get_name_owner(Connection& connection, std::string_view name,
                                         std::chrono::milliseconds timeout);
// The names on the bus now, unique and well-known, in the bus's order.
base::Result<std::vector<std::string>> list_names(Connection& connection,
                                                  std::chrono::milliseconds timeout);
// The names the bus can start on demand.
base::Result<std::vector<std::string>> list_activatable_names(Connection& connection,
                                                              std::chrono::milliseconds timeout);
// Asks the bus to start the service that provides `name`; succeeds when it runs already.
base::Result<void> start_service_by_name(Connection& connection, std::string_view name,
                                         std::chrono::milliseconds timeout);
// Claims `name` for this connection, without queueing: fails when another connection owns it.
base::Result<void> request_name(Connection& connection, std::string_view name,
                                std::chrono::milliseconds timeout);

// A match rule: which messages the bus routes to a connection. Empty fields match anything.
// For matches() on the client side, `sender` must be a unique name, as messages carry those.
struct MatchRule {
  std::string type = "signal";
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;

  // The rule in the bus's syntax, such as "type='signal',interface='a.b'".
  std::string to_string() const;
  bool matches(const Message& message) const;
};

// A match rule installed on the bus for as long as this object lives (AddMatch when made,
// RemoveMatch when dropped, an error of the removal ignored). It borrows the connection,
// which must outlive it.
class Subscription {
 public:
  static base::Result<Subscription> add(Connection& connection, MatchRule rule,
                                        std::chrono::milliseconds timeout);

  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription();

  // Waits at most `timeout` for the next message that matches the rule; none when the time
  // runs out. Other messages that arrive meanwhile are dropped, so keep a connection with a
  // subscription for that subscription alone.
  base::Result<std::optional<Message>> next(std::chrono::milliseconds timeout);

  const MatchRule& rule() const { return rule_; }

 private:
  Subscription(Connection& connection, MatchRule rule, std::chrono::milliseconds timeout)
      : connection_(&connection), rule_(std::move(rule)), timeout_(timeout) {}

  Connection* connection_;
  MatchRule rule_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tessarin_data::dbus
