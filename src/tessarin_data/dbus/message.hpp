#pragma once

// One D-Bus message (method call, reply, error or signal), owning its libdbus message.
// Arguments are written from and read into dbus::Value, so no libdbus type shows here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_data/dbus/value.hpp"

struct DBusMessage;

namespace tessarin_data::dbus {

class Connection;

class Message {
 public:
  enum class Kind { MethodCall, MethodReturn, Error, Signal, Other };

  // A method call to `destination` (may be empty for peer-to-peer use). Fails on names that
  // are not valid D-Bus names.
  static base::Result<Message> method_call(std::string_view destination, std::string_view path,
                                           std::string_view interface, std::string_view member);
  // A signal from `path`. Broadcast unless a destination is set.
  static base::Result<Message> signal(std::string_view path, std::string_view interface,
                                      std::string_view member);
  // The successful reply to `call`, without arguments yet.
  static base::Result<Message> method_return(const Message& call);
  // The error reply to `call`.
  static base::Result<Message> error(const Message& call, std::string_view name,
                                     std::string_view text);

  // A moved-from message may only be assigned to or destroyed.
  Message(const Message& other);
  Message(Message&& other) noexcept;
  Message& operator=(Message other) noexcept;
  ~Message();

  // Appends the arguments in order. Fails, leaving the message unusable for sending, when a
  // value is malformed (text that is not UTF-8, an array item of the wrong type, ...).
  base::Result<void> append(const std::vector<Value>& args);
  // Every argument, in order.
  base::Result<std::vector<Value>> args() const;

  Kind kind() const;
  std::string sender() const;
  std::string destination() const;
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string error_name() const;
  // The message's whole signature, such as "susssasa{sv}i".
  std::string signature() const;

  base::Result<void> set_destination(std::string_view destination);

 private:
  friend class Connection;
  // Takes over one reference to `raw`.
  explicit Message(DBusMessage* raw) : raw_(raw) {}
  // A message from a libdbus constructor, which gives null when out of memory.
  static base::Result<Message> adopt(DBusMessage* raw);
  DBusMessage* raw() const { return raw_; }

  DBusMessage* raw_;
};

}  // namespace tessarin_data::dbus
