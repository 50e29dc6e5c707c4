/*
 * Wraps private libdbus connections, each owned by one Connection that closes it at its end.
 * session() picks the bus, open_bus() connects and registers, and from then on call(), send() and
 * receive() block the calling thread for their work. Proxy::call() builds a message for a fixed
 * destination, sends it through call() and unpacks the reply. Failures of libdbus are collected in
 * an ErrorSlot and returned as base::Error.
 */
#include "tessarin_data/dbus/connection.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

namespace tessarin_data::dbus {
namespace {

constexpr const char* kDisconnected = "Disconnected from the message bus";

// A DBusError that frees itself.
struct ErrorSlot {
  DBusError error;
  ErrorSlot() { dbus_error_init(&error); }
  ~ErrorSlot() { dbus_error_free(&error); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  // The bus library's text of the error: its message, or its name when it has none.
  base::Error to_error() const {
    if (error.message && *error.message) return base::Error(error.message);
    return base::Error(error.name ? error.name : "unknown D-Bus error");
  }
};

// libdbus gives negative time-outs a meaning of their own, such as waiting without limit, so -5
// becomes 0. Values above INT_MAX are capped because the cast could turn them negative.
int to_timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

}  // namespace

Connection Connection::adopt(DBusConnection* raw) {
  // The default would end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  return Connection(raw);
}

base::Result<Connection> Connection::session() {
  // libdbus reads DBUS_SESSION_BUS_ADDRESS once per process and caches it; reading it here
  // follows a bus that was started or moved after the first connection.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return open_bus(address);
  ErrorSlot err;
  // This call also registers with the bus, which open_bus() has to do itself.
  DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SESSION, &err.error);
  if (!raw) return err.to_error();
  return adopt(raw);
}

base::Result<Connection> Connection::open_bus(const std::string& address) {
  ErrorSlot err;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), &err.error);
  if (!raw) return err.to_error();
  // Adopted before registering, so that a failed registration closes and releases the connection
  // through the destructor.
  auto connection = adopt(raw);
  if (!dbus_bus_register(raw, &err.error)) return err.to_error();
  return connection;
}

Connection::Connection(Connection&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // The connection held before moves into the source and is closed when that is destroyed.
  std::swap(raw_, other.raw_);
  return *this;
}

Connection::~Connection() {
  if (!raw_) return;
  // A private connection has to be closed before its last reference is dropped.
  dbus_connection_close(raw_);
  dbus_connection_unref(raw_);
}

std::string Connection::unique_name() const {
  const char* name = dbus_bus_get_unique_name(raw_);
  return name ? name : "";
}

bool Connection::connected() const {
  return dbus_connection_get_is_connected(raw_);
}

base::Result<Message> Connection::call(const Message& method_call,
                                       std::chrono::milliseconds timeout) {
  ErrorSlot err;
  // An error reply from the other side comes back as null with the error set, just like a
  // time-out. Other messages that arrive during the wait stay queued for receive().
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      raw_, method_call.raw(), to_timeout_ms(timeout), &err.error);
  if (!reply) return err.to_error();
  return Message(reply);
}

base::Result<void> Connection::send(const Message& message) {
  // libdbus would accept a message on a lost connection without reporting it.
  if (!connected()) return base::fail(kDisconnected);
  if (!dbus_connection_send(raw_, message.raw(), nullptr)) {
    return base::fail("out of memory sending a D-Bus message");
  }
  // Sending only queues the message; the flush blocks until it is written out.
  dbus_connection_flush(raw_);
  return base::ok();
}

base::Result<std::optional<Message>> Connection::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue is looked at before the clock, so even a zero time-out returns a message that is
    // already there.
    if (DBusMessage* raw = dbus_connection_pop_message(raw_)) {
      Message message(raw);
      if (dbus_message_is_signal(raw, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        return base::fail(kDisconnected);
      }
      return std::optional<Message>(std::move(message));
    }
    if (!connected()) return base::fail(kDisconnected);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<Message>();
    // This may return before a whole message has arrived, so the loop looks at the queue and the
    // deadline again.
    if (!dbus_connection_read_write(raw_, to_timeout_ms(left))) return base::fail(kDisconnected);
  }
}

base::Result<std::vector<Value>> Proxy::call(std::string_view method,
                                             const std::vector<Value>& args) const {
  auto message = Message::method_call(destination_, path_, interface_, method);
  if (!message) return std::move(message).error();
  // Arguments that cannot be appended end the call before anything is sent.
  if (auto appended = message->append(args); !appended) return std::move(appended).error();
  auto reply = connection_->call(*message, timeout_);
  if (!reply) return std::move(reply).error();
  return reply->args();
}

}  // namespace tessarin_data::dbus
