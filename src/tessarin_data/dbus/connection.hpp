#pragma once

// A private, blocking connection to a D-Bus message bus, and proxies for calling methods on
// one object through it. Every call blocks its thread: run them on the blocking pool, or
// on a thread that pumps a served interface. A connection is used by one thread at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_data/dbus/message.hpp"
#include "tessarin_data/dbus/value.hpp"

struct DBusConnection;

namespace tessarin_data::dbus {

class Connection {
 public:
  // A new private connection to the session bus at the address in DBUS_SESSION_BUS_ADDRESS
  // (read at every call), or libdbus's default session bus when the variable is unset.
  static base::Result<Connection> session();
  // A new private connection to the message bus at `address`, registered on the bus.
  static base::Result<Connection> open_bus(const std::string& address);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // The unique name the bus gave this connection, such as ":1.42".
  std::string unique_name() const;
  bool connected() const;

  // Sends a method call and waits at most `timeout` for the reply. An error reply, a
  // time-out and a lost connection are errors with the bus library's text. Messages that
  // arrive meanwhile stay queued for receive().
  base::Result<Message> call(const Message& method_call, std::chrono::milliseconds timeout);
  // Sends a message (a reply, an error or a signal) without waiting for an answer.
  base::Result<void> send(const Message& message);
  // Waits at most `timeout` for the next incoming message; none when the time runs out.
  // Fails once the connection is lost.
  base::Result<std::optional<Message>> receive(std::chrono::milliseconds timeout);

 private:
  explicit Connection(DBusConnection* raw) : raw_(raw) {}
  // Takes over a new private connection.
  static Connection adopt(DBusConnection* raw);

  DBusConnection* raw_;
};

// Method calls on one object of one service, each waiting at most `timeout` for its reply.
// It borrows the connection, which must outlive it.
class Proxy {
 public:
  Proxy(Connection& connection, std::string destination, std::string path, std::string interface,
        std::chrono::milliseconds timeout)
      : connection_(&connection),
        destination_(std::move(destination)),
        path_(std::move(path)),
        interface_(std::move(interface)),
        timeout_(timeout) {}

  // Calls `method` with `args` and gives the reply's arguments.
  base::Result<std::vector<Value>> call(std::string_view method,
                                        const std::vector<Value>& args = {}) const;

  const std::string& destination() const { return destination_; }
  const std::string& path() const { return path_; }
  const std::string& interface() const { return interface_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Connection* connection_;
  std::string destination_;
  std::string path_;
  std::string interface_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tessarin_data::dbus
