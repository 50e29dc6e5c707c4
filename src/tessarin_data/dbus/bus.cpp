/*
 * Talks to the bus daemon through ordinary method calls and filters incoming messages by match
 * rules. The name functions go through call_daemon(), which makes a proxy for the call, waits for
 * the reply and reads its first argument. A Subscription sends its rule to the daemon as text,
 * then tests each message it receives against the same rule on this side, and takes the rule back
 * when it is destroyed.
 */
#include "tessarin_data/dbus/bus.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tessarin_data::dbus {
namespace {

// Calls a bus daemon method and reads its one reply argument as a T.
template <class T>
base::Result<T> call_daemon(Connection& connection, std::string_view method,
                            const std::vector<Value>& args, std::chrono::milliseconds timeout) {
  auto reply = bus_daemon(connection, timeout).call(method, args);
  if (!reply) return std::move(reply).error();
  return arg<T>(*reply, 0);
}

// A value in single quotes; an apostrophe inside becomes '\'' (close, escaped, reopen).
void append_quoted(std::string& out, std::string_view key, const std::string& value) {
  // An empty field stands for "anything", so it is left out; written as key='' it would demand an
  // empty value.
  if (value.empty()) return;
  // The comma depends on what has been written, not on the field's position, so a rule without a
  // type does not start with one.
  if (!out.empty()) out += ',';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// The words are those a rule's type field uses. Other gives an empty word, so such a message
// matches only a rule whose type is empty.
std::string_view kind_word(Message::Kind kind) {
  switch (kind) {
    case Message::Kind::MethodCall:
      return "method_call";
    case Message::Kind::MethodReturn:
      return "method_return";
    case Message::Kind::Error:
      return "error";
    case Message::Kind::Signal:
      return "signal";
    case Message::Kind::Other:
      break;
  }
  return "";
}

bool field_matches(const std::string& wanted, const std::string& actual) {
  return wanted.empty() || wanted == actual;
}

}  // namespace

Proxy bus_daemon(Connection& connection, std::chrono::milliseconds timeout) {
  return Proxy(connection, std::string(kBusName), std::string(kBusPath), std::string(kBusInterface),
               timeout);
}

// A name without an owner is a successful false here, while get_name_owner() fails for it.
base::Result<bool> name_has_owner(Connection& connection, std::string_view name,
                                  std::chrono::milliseconds timeout) {
  return call_daemon<bool>(connection, "NameHasOwner", {Value(name)}, timeout);
}

base::Result<std::string> get_name_owner(Connection& connection, std::string_view name,
                                         std::chrono::milliseconds timeout) {
  return call_daemon<std::string>(connection, "GetNameOwner", {Value(name)}, timeout);
}

namespace {

// The texts of a name-listing method of the daemon.
base::Result<std::vector<std::string>> call_daemon_for_names(Connection& connection,
                                                             const char* method,
                                                             std::chrono::milliseconds timeout) {
  auto list = call_daemon<Array>(connection, method, {}, timeout);
  if (!list) return std::move(list).error();
  // This check comes before the loop because get_if() is dereferenced there unchecked, which
  // relies on each item being a string.
  if (list->element_signature != "s") {
    return base::fail(std::string(method) + " gave an array of '" + list->element_signature + "'");
  }
  std::vector<std::string> names;
  names.reserve(list->items.size());
  for (auto& item : list->items) names.push_back(*item.get_if<std::string>());
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> list_names(Connection& connection,
                                                  std::chrono::milliseconds timeout) {
  return call_daemon_for_names(connection, "ListNames", timeout);
}

base::Result<std::vector<std::string>> list_activatable_names(Connection& connection,
                                                              std::chrono::milliseconds timeout) {
  return call_daemon_for_names(connection, "ListActivatableNames", timeout);
}

base::Result<void> start_service_by_name(Connection& connection, std::string_view name,
                                         std::chrono::milliseconds timeout) {
  // The reply's number tells a service just started from one already running. Both count as
  // success, so it is dropped.
  auto started = call_daemon<std::uint32_t>(connection, "StartServiceByName",
                                            {Value(name), Value(std::uint32_t{0})}, timeout);
  if (!started) return std::move(started).error();
  return base::ok();
}

base::Result<void> request_name(Connection& connection, std::string_view name,
                                std::chrono::milliseconds timeout) {
  // The first constant is a request flag and the other two are reply codes, so the two 4s are
  // unrelated. Asking again for a name this connection already owns gives kAlreadyOwner, which is
  // a success.
  constexpr std::uint32_t kDoNotQueue = 4;
  constexpr std::uint32_t kPrimaryOwner = 1;
  constexpr std::uint32_t kAlreadyOwner = 4;
  auto reply = call_daemon<std::uint32_t>(connection, "RequestName",
                                          {Value(name), Value(kDoNotQueue)}, timeout);
  if (!reply) return std::move(reply).error();
  if (*reply != kPrimaryOwner && *reply != kAlreadyOwner) {
    return base::fail("the name " + std::string(name) + " is owned by another connection");
  }
  return base::ok();
}

// The fields come in a fixed order, so RemoveMatch sends exactly the text that AddMatch sent, and
// the daemon finds the rule by it.
std::string MatchRule::to_string() const {
  std::string out;
  append_quoted(out, "type", type);
  append_quoted(out, "sender", sender);
  append_quoted(out, "path", path);
  append_quoted(out, "interface", interface);
  append_quoted(out, "member", member);
  return out;
}

bool MatchRule::matches(const Message& message) const {
  return field_matches(type, std::string(kind_word(message.kind()))) &&
         field_matches(sender, message.sender()) && field_matches(path, message.path()) &&
         field_matches(interface, message.interface()) && field_matches(member, message.member());
}

base::Result<Subscription> Subscription::add(Connection& connection, MatchRule rule,
                                             std::chrono::milliseconds timeout) {
  // The reply is awaited, so a rule the daemon refuses fails here and no Subscription exists that
  // would try to remove it.
  auto added = bus_daemon(connection, timeout).call("AddMatch", {Value(rule.to_string())});
  if (!added) return std::move(added).error();
  return Subscription(connection, std::move(rule), timeout);
}

// The null left in the source keeps its destructor from removing the rule that the new object
// still needs.
Subscription::Subscription(Subscription&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      rule_(std::move(other.rule_)),
      timeout_(other.timeout_) {}

Subscription::~Subscription() {
  // The daemon drops a connection's rules when it goes away, so nothing is left to remove then.
  // Otherwise the call below can block for up to timeout_.
  if (!connection_ || !connection_->connected()) return;
  (void)bus_daemon(*connection_, timeout_).call("RemoveMatch", {Value(rule_.to_string())});
}

base::Result<std::optional<Message>> Subscription::next(std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait: with 500 ms, an unrelated message after 200 ms leaves 300
  // ms for the next receive().
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left can be negative after a dropped message. Zero still returns messages that are
    // already queued, so a late match among them is found.
    auto message = connection_->receive(std::max(left, std::chrono::milliseconds(0)));
    if (!message || !*message) return message;
    if (rule_.matches(**message)) return message;
  }
}

}  // namespace tessarin_data::dbus
