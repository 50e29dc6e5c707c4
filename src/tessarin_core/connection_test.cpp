/*
 * Tests how a ConnectionState reports its phase and what drop_session() does to it. The phase of a
 * state without a session depends on the process-wide network kind as well as on the state, so the
 * tests run in a fixture that restores the kind afterwards. States are compared whole, by value.
 */
#include "tessarin_core/connection.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/network.hpp"

namespace {
namespace connection_test {

using namespace tessarin_core::connection;
using tessarin_core::network::NetworkKind;
using State = ConnectionState;

// Sets the process-wide network kind for one test and puts the old one back.
class ConnectionStateTest : public testing::Test {
 protected:
  void TearDown() override { tessarin_core::network::set(saved_); }
  // Read while the fixture is constructed, so before the test body can call set(); googletest
  // builds a new fixture for each test.
  NetworkKind saved_ = tessarin_core::network::current();
};

State connected() {
  return State{State::Connected{{"me@x", "me@x/phone", "sm-1", true, false, true}}};
}

TEST_F(ConnectionStateTest, PhaseFollowsTheNetworkKindWithoutSession) {
  auto now = std::chrono::steady_clock::now();
  tessarin_core::network::set(NetworkKind::Offline);
  EXPECT_EQ(State{State::Disconnected{}}.phase(), ConnectionPhase::Offline);
  EXPECT_EQ(State{State::Idle{now}}.phase(), ConnectionPhase::Offline);
  EXPECT_EQ(connected().phase(), ConnectionPhase::Connected);
  EXPECT_EQ(State{State::Connecting{now}}.phase(), ConnectionPhase::Connecting);
  EXPECT_EQ(State{State::Suspended{true}}.phase(), ConnectionPhase::Suspended);

  // Only Offline changes the phase: the other three kinds, Unknown included, give Disconnected for
  // both states.
  for (auto kind :
       {NetworkKind::Unknown, NetworkKind::Unmetered, NetworkKind::PotentiallyMetered}) {
    tessarin_core::network::set(kind);
    EXPECT_EQ(State{State::Disconnected{}}.phase(), ConnectionPhase::Disconnected);
    EXPECT_EQ(State{State::Idle{now}}.phase(), ConnectionPhase::Disconnected);
  }
}

TEST_F(ConnectionStateTest, DropSessionOnlyLeavesConnected) {
  auto state = connected();
  ASSERT_NE(state.session(), nullptr);
  EXPECT_EQ(state.session()->sm_stream_id, "sm-1");
  state.drop_session();
  EXPECT_EQ(state, State{State::Disconnected{}});
  EXPECT_EQ(state.session(), nullptr);

  auto now = std::chrono::steady_clock::now();
  for (const State& other : {State{State::Connecting{now}}, State{State::Idle{now}},
                             State{State::Suspended{false}}, State{State::Disconnected{}}}) {
    // The list's elements are const and drop_session() changes its object, so a copy is dropped
    // and compared with the untouched original.
    auto copy = other;
    copy.drop_session();
    EXPECT_EQ(copy, other);
  }
}

}  // namespace connection_test
}  // namespace
