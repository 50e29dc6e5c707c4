/*
 * Runs apply_omemo_devicelists against a real store, a scripted transport and a live event bus,
 * once for each OMEMO version. The fixture turns plain id lists into records and reads the outcome
 * from three sides: stored devices, recorded events and published nodes. Applying blocks until it
 * is done, but events reach the recorder on their own time, so a test waits for them before
 * comparing.
 */
#include "tessarin_session/actor/omemo/devicelists.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/manager_test_support.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/record_test_support.hpp"

namespace {
namespace devicelists_test {

using tessarin_crypto::omemo::device::OmemoNamespace;
using namespace tessarin_crypto::omemo::manager::test_support;
using tessarin_proto::engine::inbound::OmemoDevicelistRef;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
namespace events = tessarin_proto::events;

class DevicelistsTest : public ManagerTest {
 protected:
  // Blocks until the bus has taken the subscription, so that no event of a test is sent before the
  // recorder listens.
  DevicelistsTest() {
    auto subscribing = bus_.send(events::SubscribeEvents<EventRecorder>{recorder_});
    (void)rt::test_support::block_on(system_.executor(), std::move(subscribing));
  }

  // The version follows the test parameter, so the records land in the same store that stored()
  // reads.
  OmemoDevicelistRef list(std::string jid, std::vector<std::uint32_t> ids) {
    OmemoDevicelistRef ref{.contact = std::move(jid), .omemo2 = omemo2()};
    for (std::uint32_t id : ids) ref.devices.push_back({.id = id});
    return ref;
  }

  // Offline passes a null transport, which keeps the engine, and with it the session step, out of
  // the run.
  void apply(std::vector<OmemoDevicelistRef> lists, bool online) {
    block(tessarin_session::actor::omemo::apply_omemo_devicelists(
        pool(), kMe, std::move(lists), bus_, online ? &transport_ : nullptr));
  }

  std::vector<std::string> changed() {
    std::vector<std::string> jids;
    for (const auto& e : events_->of<events::OmemoDevicesChanged>()) jids.push_back(e.jid);
    return jids;
  }
  std::vector<std::string> trust_changed() {
    std::vector<std::string> chats;
    for (const auto& e : events_->of<events::OmemoTrustChanged>()) chats.push_back(e.chat_id);
    return chats;
  }
  // The events come through the bus: wait until `count` device-list changes were delivered.
  bool changes_reach(std::size_t count) {
    // Counts from the start of the test, not from the last apply, and returns false if the count
    // is not reached in time.
    return rt::test_support::eventually([&] { return changed().size() >= count; });
  }

  std::vector<std::uint32_t> stored(const std::string& jid) {
    auto loaded = block(store().load_device_list(jid));
    // Throwing keeps a failed load from passing as an empty list, which is what one test expects.
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return *loaded;
  }

  // Members are built in this order: the bus and the recorder need the executor, and the recorder
  // also needs the record it fills.
  rt::Arbiter system_{"xmpp-system"};
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(system_.executor());
  rt::Addr<EventRecorder> recorder_ = rt::start<EventRecorder>(system_.executor(), events_);
};

TEST_P(DevicelistsTest, StoresTheListsAndAnnouncesContactsAndRealChangesOfTheOwnList) {
  apply({list("bob@y", {1, 2}), list(kMe, {5}), list("carol@y", {})}, /*online=*/false);
  EXPECT_EQ(stored("bob@y"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(stored(kMe), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(stored("carol@y").empty());
  // Two and not three, since Carol's empty list stores nothing and announces nothing.
  ASSERT_TRUE(changes_reach(2));
  // The same lists again: a contact's push is announced each time, the unchanged own list not.
  apply({list("bob@y", {1, 2}), list(kMe, {5})}, /*online=*/false);
  // The count is cumulative: two from the first round, plus Bob's repeated push.
  ASSERT_TRUE(changes_reach(3));
  EXPECT_EQ(changed(), (std::vector<std::string>{"bob@y", kMe, "bob@y"}));
  EXPECT_TRUE(trust_changed().empty());  // offline: no engine, no sessions
}

TEST_P(DevicelistsTest, AFailedStoreSkipsTheRecordAndTheRestGoesOn) {
  base::log::ScopedLogCapture log;
  // Makes the database refuse Bob's rows only, so his record fails in the store while Dave's takes
  // the normal path.
  exec(
      "CREATE TRIGGER refuse_bob BEFORE INSERT ON omemo_devices WHEN NEW.contact_jid = 'bob@y' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  apply({list("bob@y", {1}), list("dave@y", {4})}, /*online=*/true);
  ASSERT_TRUE(changes_reach(1));
  EXPECT_EQ(changed(), std::vector<std::string>{"dave@y"});
  EXPECT_TRUE(log.contains("OMEMO devicelist push persist for bob@y failed: "));
  ASSERT_TRUE(rt::test_support::eventually([&] { return !trust_changed().empty(); }));
  // Bob is missing although an engine exists, because his record was left before the session step.
  EXPECT_EQ(trust_changed(), std::vector<std::string>{"dave@y"});
}

TEST_P(DevicelistsTest, AnOwnListWithoutOurDeviceIsPublishedAgainWithIt) {
  const std::uint32_t own = own_device();
  // The server's list names only device 7, and the push below says the same, so our own device is
  // absent from both.
  transport_.publish(kMe, list_node(ns()), "current", device_list_element(ns(), {7}));
  apply({list(kMe, {7})}, /*online=*/true);
  std::vector<std::uint32_t> published;
  // Read straight from the scripted transport with no wait, since the publish is awaited within
  // apply.
  for (const auto& item : transport_.nodes[{kMe, list_node(ns())}]) {
    for (const auto& device : item.payload.children()) {
      published.push_back(static_cast<std::uint32_t>(std::stoul(std::string(*device.attr("id")))));
    }
  }
  // Device 7 has to survive: the own id is added to the list and does not replace it.
  EXPECT_EQ(published, (std::vector<std::uint32_t>{7, own}));
  ASSERT_TRUE(rt::test_support::eventually([&] { return !trust_changed().empty(); }));
  EXPECT_EQ(trust_changed(), std::vector<std::string>{kMe});
}

INSTANTIATE_TEST_SUITE_P(BothVersions, DevicelistsTest,
                         ::testing::Values(OmemoNamespace::Legacy, OmemoNamespace::Omemo2));

}  // namespace devicelists_test
}  // namespace
