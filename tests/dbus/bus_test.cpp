// The libdbus client layer against a real dbus-daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "tessarin_data/dbus/bus.hpp"
#include "tessarin_data/dbus/connection.hpp"

namespace {
namespace bus_test {

using namespace std::chrono_literals;
using tessarin_data::dbus::Array;
using tessarin_data::dbus::Connection;
using tessarin_data::dbus::MatchRule;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::Proxy;
using tessarin_data::dbus::Subscription;
using tessarin_data::dbus::Value;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;

// Exercises connections, method calls, name queries and signal subscriptions against a private
// daemon. SetUp starts that bus first, because start_echo() and connect() find it through the
// session address. The echo service runs on its own thread and connection, so a test can block in
// a call while the service answers it. Failures come back as results with an error, and the tests
// distinguish them from a plain false or an empty value.
constexpr auto kTimeout = 20s;  // for calls that are answered
constexpr std::string_view kEchoName = "org.example.Echo";

// Answers Echo with its arguments, Fail with an error, and Ignore not at all.
void echo_handler(Connection& c, const Message& call) {
  if (call.member() == "Echo") {
    tessarin_test::dbus::reply(c, call, call.args().value());
  } else if (call.member() == "Fail") {
    tessarin_test::dbus::reply_error(c, call, "org.example.Error.Nope", "nope, said the service");
  }
}

class DbusBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeper is listed as startable but never runs, which lets NameQueries tell the two name
    // lists apart.
    auto bus = PrivateBus::start({.activatable_names = {"org.example.Sleeper"}});
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
  }

  std::unique_ptr<ServiceThread> start_echo() {
    auto service = ServiceThread::start(std::string(kEchoName), echo_handler);
    EXPECT_TRUE(service.has_value()) << service.error().to_string();
    return service ? std::move(*service) : nullptr;
  }

  // Uses EXPECT, because GoogleTest's ASSERT macros need a function that returns void.
  Connection connect() {
    auto c = Connection::session();
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return std::move(c).value();
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(DbusBus, MethodCallsCarryValuesAndBusLibraryErrors) {
  auto echo = start_echo();
  Connection c = connect();
  Proxy proxy(c, std::string(kEchoName), "/", "org.example.Echo", kTimeout);

  // Covers basic types and containers, among them a dictionary whose values have different types.
  // The empty array inside the variant has to name its element type "i", as there is no element to
  // take it from.
  const std::vector<Value> args = {
      Value("text"),
      Value(std::int32_t{-1}),
      Value(std::uint32_t{7}),
      Value(true),
      Value::string_array({"a", "b"}),
      Value::string_dict({{"label", Value("Message")}, {"urgency", Value(std::uint8_t{2})}}),
      Value::variant(Value(Array{"i", {}}))};
  auto echoed = proxy.call("Echo", args);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().to_string();
  EXPECT_EQ(*echoed, args);

  auto failed = proxy.call("Fail");
  ASSERT_FALSE(failed.has_value());
  // The error's text is the service's message alone, without the D-Bus error name.
  EXPECT_EQ(failed.error().to_string(), "nope, said the service");

  // Ignore is never answered, so this call has to run into its time limit; with kTimeout the test
  // would stall for 20 seconds.
  Proxy impatient(c, std::string(kEchoName), "/", "org.example.Echo", 200ms);
  EXPECT_FALSE(impatient.call("Ignore").has_value());
  // The connection stays usable after a time-out.
  EXPECT_TRUE(proxy.call("Echo", {Value("again")}).has_value());

  Proxy nobody(c, "org.example.Nobody", "/", "org.example.Echo", kTimeout);
  EXPECT_FALSE(nobody.call("Echo").has_value());
}

TEST_F(DbusBus, SessionFollowsTheAddressVariable) {
  auto echo = start_echo();  // on the first bus
  auto second = PrivateBus::start();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();

  // Starting the second bus moved the session address to it, so connect() lands there and does not
  // see Echo. The first bus is still running and can be reached by its explicit address.
  Connection on_second = connect();
  EXPECT_FALSE(tessarin_data::dbus::name_has_owner(on_second, kEchoName, kTimeout).value());
  auto on_first = Connection::open_bus(bus_->address());
  ASSERT_TRUE(on_first.has_value());
  EXPECT_TRUE(tessarin_data::dbus::name_has_owner(*on_first, kEchoName, kTimeout).value());

  // The variable belongs to the whole process, so the bad path is replaced again right after the
  // check.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessarin-test-bus", 1);
  EXPECT_FALSE(Connection::session().has_value());
  setenv("DBUS_SESSION_BUS_ADDRESS", (*second)->address().c_str(), 1);
}

TEST_F(DbusBus, NameQueries) {
  auto echo = start_echo();
  Connection c = connect();
  EXPECT_TRUE(tessarin_data::dbus::name_has_owner(c, kEchoName, kTimeout).value());
  EXPECT_FALSE(tessarin_data::dbus::name_has_owner(c, "org.example.Absent", kTimeout).value());
  EXPECT_EQ(tessarin_data::dbus::get_name_owner(c, kEchoName, kTimeout).value(),
            echo->unique_name());
  // A missing owner is an error here, whereas name_has_owner above reports it as a successful
  // false.
  EXPECT_FALSE(tessarin_data::dbus::get_name_owner(c, "org.example.Absent", kTimeout).has_value());

  auto present = tessarin_data::dbus::list_names(c, kTimeout);
  ASSERT_TRUE(present.has_value()) << present.error().to_string();
  EXPECT_NE(std::ranges::find(*present, kEchoName), present->end());
  EXPECT_NE(std::ranges::find(*present, c.unique_name()), present->end());
  // The list holds names that are on the bus now, well-known and unique ones alike; Sleeper can be
  // activated but has no owner.
  EXPECT_EQ(std::ranges::find(*present, "org.example.Sleeper"), present->end());

  auto names = tessarin_data::dbus::list_activatable_names(c, kTimeout);
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_NE(std::ranges::find(*names, "org.example.Sleeper"), names->end());
  // Its service file cannot start anything.
  EXPECT_FALSE(tessarin_data::dbus::start_service_by_name(c, "org.example.Sleeper", kTimeout));

  // Echo's connection already owns this name, so the request fails. Asking again for a name that
  // this connection itself owns succeeds, as the two requests for Mine show.
  EXPECT_FALSE(tessarin_data::dbus::request_name(c, kEchoName, kTimeout).has_value());
  EXPECT_TRUE(tessarin_data::dbus::request_name(c, "org.example.Mine", kTimeout).has_value());
  EXPECT_TRUE(tessarin_data::dbus::request_name(c, "org.example.Mine", kTimeout).has_value());
}

// The number tells the signals apart, so a test can see which one got through.
Message make_signal(std::string_view member, std::int32_t n) {
  auto signal = Message::signal("/org/example", "org.example.Events", member);
  EXPECT_TRUE(signal.has_value());
  EXPECT_TRUE(signal->append({Value(n)}).has_value());
  return *signal;
}

TEST_F(DbusBus, SubscriptionDeliversOnlyWhatItsRuleMatches) {
  auto emitter = start_echo();
  auto other = ServiceThread::start("", echo_handler);
  ASSERT_TRUE(other.has_value());
  Connection c = connect();

  // Each signal sent below tests one part of the rule: number 1 has the right member but the wrong
  // sender, 2 the right sender but the wrong member, and 3 fits both.
  MatchRule rule;
  rule.sender = emitter->unique_name();
  rule.interface = "org.example.Events";
  rule.member = "Tick";
  // Has to come before the sends, as the bus does not keep signals for later subscribers.
  auto sub = Subscription::add(c, rule, kTimeout);
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();

  (*other)->run([](Connection& o) { ASSERT_TRUE(o.send(make_signal("Tick", 1))); });
  emitter->run([](Connection& e) {
    ASSERT_TRUE(e.send(make_signal("Tock", 2)));
    ASSERT_TRUE(e.send(make_signal("Tick", 3)));
  });
  auto got = sub->next(kTimeout);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->args().value(), std::vector<Value>{Value(std::int32_t{3})});
  EXPECT_EQ((*got)->sender(), emitter->unique_name());

  // A wait that runs out is a success holding an empty optional, so there are two levels to check.
  // An error is kept for a broken connection, as in the next test.
  auto none = sub->next(100ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DbusBus, LostBusEndsAWaitWithAnError) {
  Connection c = connect();
  MatchRule rule;
  rule.interface = "org.example.Events";
  auto sub = Subscription::add(c, rule, kTimeout);
  ASSERT_TRUE(sub.has_value());
  bus_->stop();
  // The wait ends with an error once the bus is gone, so a caller can tell a lost bus from a quiet
  // one.
  auto got = sub->next(kTimeout);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Disconnected from the message bus");
  EXPECT_FALSE(c.connected());
}

}  // namespace bus_test
}  // namespace
