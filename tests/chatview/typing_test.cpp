// The typing models on a real actor system: chat states published on the real bus, a snapshot
// whose remaining activity runs out, a disconnection, and the user's own states reaching a
// stand-in session. Timer lengths are given short so that the timers fire during the test.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <memory>
#include <string>

#include "bridge_env.hpp"
#include "command_stand_in.hpp"
#include "tessarin/gui/global_typing_status.hpp"
#include "tessarin/gui/typing_status.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::chatview {
namespace {
namespace typing_test {

using namespace std::chrono_literals;
using tessarin_test::bridge::actors;
using tessarin_test::bridge::pump_until;
using tessarin_test::bridge::registry;
namespace events = tessarin_proto::events;
using tessarin::gui::typing_status::IncomingState;

constexpr const char* kPeer = "peer@example.org";

// For a one-to-one chat the tests pass the peer as both chat and sender; for a room the sender is
// the participant's name.
void publish_state(const std::string& chat, const std::string& sender, IncomingState state,
                   bool is_group) {
  actors()->event_bus.do_send(events::PublishEventQueued::from(events::ChatStateUpdated{
      .update = {.chat_id = chat, .sender_id = sender, .state = state, .is_group = is_group}}));
}

// Returns once the model reports itself ready, so a test publishes to a connected model. A timeout
// is recorded as a failure, but the model is still returned and the test goes on.
template <class Model>
std::unique_ptr<Model> connected() {
  auto model = std::make_unique<Model>();
  model->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
  EXPECT_TRUE(pump_until([&] { return model->ready(); }));
  return model;
}

int participant_count(const TessarinTypingStatus& model) {
  return model.typingParticipants().toList().size();
}

// Two changes are expected: the snapshot turns the peer active, and about 30 ms later the
// remaining time runs out and turns it inactive. The spy has to exist before the snapshot is set,
// or the first change would be missed and the count would stop at one.
TEST(TypingOnTheBus, ASnapshotsRemainingActivityRunsOut) {
  auto model = connected<TessarinTypingStatus>();
  model->set_chat(kPeer);
  QSignalSpy active(model.get(), &TessarinTypingStatus::peerActiveChanged);
  model->setInitialChatState(QVariantMap{{"active", true}, {"activeRemainingMs", 30}});
  EXPECT_TRUE(pump_until([&] { return active.count() == 2; }));
  EXPECT_FALSE(model->peerActive());
}

TEST(TypingOnTheBus, ADisconnectClearsTypingButKeepsPresence) {
  auto model = connected<TessarinTypingStatus>();
  model->set_chat(kPeer);
  publish_state(kPeer, kPeer, IncomingState::Composing, false);
  EXPECT_TRUE(pump_until([&] { return participant_count(*model) == 1; }));
  EXPECT_TRUE(model->peerActive());
  actors()->event_bus.do_send(
      events::PublishEventQueued::from(events::ConnectionChanged{.connected = false}));
  // The disconnection arrives through the bus, so the test waits for the participants to go before
  // it checks that the peer is still active; checked at once, the old state would pass too.
  EXPECT_TRUE(pump_until([&] { return participant_count(*model) == 0; }));
  EXPECT_TRUE(model->peerActive());
}

// Checks both sides of the limit: a name of 30 characters fits and one of 31 is too long. Each
// length gets a new model, so no participant is left over from the first round.
TEST(TypingOnTheBus, NamesTooLongAtThirtyOneCharacters) {
  for (int length : {30, 31}) {
    auto model = connected<TessarinTypingStatus>();
    model->set_chat(kPeer);
    model->set_display_name(QString(length, 'n'));
    publish_state(kPeer, kPeer, IncomingState::Composing, false);
    EXPECT_TRUE(pump_until([&] { return participant_count(*model) == 1; }));
    EXPECT_EQ(model->typingNamesTooLong(), length == 31) << length;
  }
}

TEST(TypingOnTheBus, TypingExpiresAndTheGlobalModelFollowsEveryChat) {
  auto model = connected<TessarinTypingStatus>();
  // Typing ends after 30 ms while activity lasts 24 hours, so only the typing timer can run out
  // during the test. That separates a peer who stopped typing from one who is no longer active.
  model->set_timings({.typing = 30ms, .active = 24h});
  model->set_chat(kPeer);
  auto global = connected<TessarinGlobalTypingStatus>();
  global->set_timings({.typing = 30ms, .active = 24h});
  publish_state(kPeer, kPeer, IncomingState::Composing, false);
  publish_state("room@muc.example.org", "bob", IncomingState::Composing, true);
  EXPECT_TRUE(pump_until([&] { return global->chatStates().toMap().size() == 2; }));
  // This model follows only kPeer, so bob's typing in the room doesn't count here; the global
  // model holds both chats, keyed by chat id.
  EXPECT_TRUE(pump_until([&] { return participant_count(*model) == 0 && model->peerActive(); }));
  // The room's entry ends with its typing; the peer stays active.
  EXPECT_TRUE(pump_until([&] { return global->chatStates().toMap().size() == 1; }));
  QVariantMap peer = global->chatStates().toMap().value(kPeer).toMap();
  EXPECT_EQ(peer.value("active"), true);
  EXPECT_TRUE(peer.value("participants").toList().isEmpty());
}

// Each composer activity sends its own "composing", even when repeated, but the two together lead
// to a single "paused" after 20 ms without more activity. Waiting for three lines before comparing
// lets that timer fire, and the whole-list comparison checks the order as well.
TEST(TypingOnTheBus, OwnStatesReachTheSession) {
  auto model = connected<TessarinTypingStatus>();
  auto session = start_stand_in();
  model->set_session(session.address.recipient<tessarin::gui::typing_status::SetChatState>());
  model->set_timings({.paused_after = 20ms});
  model->set_chat(kPeer);
  model->composerActivity(true);
  model->composerActivity(true);
  EXPECT_TRUE(pump_until([&] { return session.state->lines().size() == 3; }));
  EXPECT_EQ(session.state->lines(),
            (std::vector<std::string>{"SetChatState peer@example.org composing",
                                      "SetChatState peer@example.org composing",
                                      "SetChatState peer@example.org paused"}));
  model->finish();
  EXPECT_TRUE(pump_until([&] { return session.state->lines().size() == 4; }));
  EXPECT_EQ(session.state->lines().back(), "SetChatState peer@example.org gone");
}

}  // namespace typing_test
}  // namespace
}  // namespace tessarin_test::chatview
