// The command actor's check for the outside translation service, against a private bus with or
// without a stand-in service.

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/dbus/private_bus.hpp"
#include "fixtures/dbus/service_thread.hpp"
#include "tessarin_app/commands/test_support.hpp"

namespace {
namespace translation_availability_test {

namespace events = tessarin_proto::events;
using tessarin_app::commands::test_support::CommandHarness;
using tessarin_test::dbus::PrivateBus;
using tessarin_test::dbus::ServiceThread;

// The answers of the checks made so far, in order.
std::vector<bool> answers(const CommandHarness& harness) {
  std::vector<bool> available;
  for (const auto& e : harness.events().of<events::TranslationSendingAvailabilityChanged>()) {
    available.push_back(e.available);
  }
  return available;
}

// Runs one check and returns its answer. The answers are counted before the message is posted,
// because a new answer equal to the last one could not be told apart by its value; the wait ends
// when exactly one more has been recorded, and that one is the last in the list.
bool check(CommandHarness& harness) {
  const std::size_t before = answers(harness).size();
  harness.post(tessarin_app::commands::messages::CheckTranslationAvailability{});
  EXPECT_TRUE(rt::test_support::eventually([&] { return answers(harness).size() == before + 1; }));
  return answers(harness).back();
}

TEST(TranslationAvailability, TheAnswerIsWhetherTheServiceRunsOrCanBeStarted) {
  CommandHarness harness;
  {
    // The block ends the service first and then its bus, so the third check below meets the second
    // bus alone.
    auto bus = PrivateBus::start({});
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    // With no names given, the service neither runs nor can be started.
    EXPECT_FALSE(check(harness));
    auto service = ServiceThread::start(
        "org.mkiol.Speech",
        [](tessarin_data::dbus::Connection&, const tessarin_data::dbus::Message&) {});
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    EXPECT_TRUE(check(harness));
  }
  // No service thread runs on this bus: being listed as activatable has to be enough for a true
  // answer.
  auto activatable = PrivateBus::start({.activatable_names = {"org.mkiol.Speech"}});
  ASSERT_TRUE(activatable.has_value()) << activatable.error().to_string();
  EXPECT_TRUE(check(harness));
}

}  // namespace translation_availability_test
}  // namespace
