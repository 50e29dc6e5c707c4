// Stream management against Prosody: the TCP connection dies under a live stream, a new
// client resumes the session from the snapshot the old one left, and no stanza sent in either
// direction is lost or delivered twice.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "fixtures/prosody/tcp_proxy.hpp"
#include "xmpp/xep/0198_stream_management.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace xmpp {
namespace {
namespace resume_test {

using tessarin_test::TcpProxy;

using namespace std::chrono_literals;
using test_support::body;
using test_support::chat;
using test_support::prosody_config;
using test_support::TestClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Transport = negotiation::Transport;

constexpr std::string_view kPassword = "correct horse";

// The bodies of the messages among the events, in order.
void collect(stream::Event& event, std::vector<std::string>& bodies) {
  auto* received = std::get_if<stream::StanzaReceived>(&event);
  if (received && received->stanza.name() == "message") bodies.push_back(body(received->stanza));
}

// Reads events until `count` messages have come; returns their bodies.
std::vector<std::string> messages(TestClient& client, std::size_t count) {
  std::vector<std::string> bodies;
  while (bodies.size() < count) {
    stream::Event event = client.next();
    collect(event, bodies);
  }
  return bodies;
}

// Asks the server for an acknowledgement and waits for it: every stanza the server had sent
// before has arrived by then. Returns the acknowledged count and the messages that came
// meanwhile.
std::pair<std::uint32_t, std::vector<std::string>> acknowledged(TestClient& client) {
  EXPECT_TRUE(client.run(client->sender.send_nonza(xep::stream_management::request())));
  std::vector<std::string> bodies;
  for (;;) {
    stream::Event event = client.next();
    if (auto* ack = std::get_if<stream::SmAck>(&event)) return {ack->h, bodies};
    collect(event, bodies);
  }
}

// An IQ round trip to the server: messages routed to the client before it arrive before the
// answer. Returns the messages that came meanwhile.
std::vector<std::string> after_round_trip(TestClient& client) {
  auto answer = client.run(
      client->iq.request(xep::ping::make_ping("", Jid::parse("localhost").value()), 10s));
  EXPECT_TRUE(answer) << answer.error().to_string();
  std::vector<std::string> bodies;
  while (std::optional<stream::Event> event = client->events.try_receive()) {
    collect(*event, bodies);
  }
  return bodies;
}

void send(TestClient& client, const std::string& to, std::string_view text) {
  auto token = client.run(client->sender.send_stanza(chat(to, text)));
  ASSERT_TRUE(token) << token.error().to_string();
}

TEST(ResumeTest, LostConnectionIsResumedWithoutLossOrDuplicates) {
  auto server = tessarin_test::Prosody::start();
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(server->register_account("alice", kPassword));
  ASSERT_TRUE(server->register_account("bob", kPassword));
  TcpProxy proxy(server->ports().c2s_direct_tls);

  TestClient bob(prosody_config(*server, "bob", std::string(kPassword), Transport::DirectTls));
  const std::string bob_jid = bob.expect<stream::Online>().bound_jid.str();
  client::Config alice_config =
      prosody_config(*server, "alice", std::string(kPassword), Transport::DirectTls, proxy.port());
  auto alice = std::make_unique<TestClient>(alice_config);
  auto online = alice->expect<stream::Online>();
  ASSERT_TRUE(online.sm_stream_id);
  const std::string alice_jid = online.bound_jid.str();

  // A live stream, both ways.
  for (std::string_view text : {"b1", "b2", "b3"}) send(bob, alice_jid, text);
  for (std::string_view text : {"a1", "a2", "a3"}) send(*alice, bob_jid, text);
  EXPECT_THAT(messages(*alice, 3), ElementsAre("b1", "b2", "b3"));
  EXPECT_THAT(messages(bob, 3), ElementsAre("a1", "a2", "a3"));

  // The network goes dark under the stream: what either side sends now is lost on the way.
  proxy.go_dark();
  for (std::string_view text : {"a4", "a5"}) send(*alice, bob_jid, text);
  for (std::string_view text : {"b4", "b5"}) send(bob, alice_jid, text);
  // The server has taken bob's messages (and tried to pass them on) once it acknowledges them.
  EXPECT_EQ(acknowledged(bob).first, 5u);
  proxy.cut();

  auto ended = alice->expect<stream::Disconnected>();
  EXPECT_EQ(ended.error.kind, stream::Error::Kind::Io) << ended.error.message();
  std::optional<sm::Snapshot> snapshot = (*alice)->cells.sm->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->previd, online.sm_stream_id);
  EXPECT_EQ(snapshot->inbound_h, 3u);
  EXPECT_EQ(snapshot->outbound_h, 5u);
  alice.reset();

  // A new client, as another process would, resumes from the snapshot.
  client::Config resume_config =
      prosody_config(*server, "alice", std::string(kPassword), Transport::DirectTls);
  resume_config.login.resume = std::move(snapshot);
  TestClient resumed(resume_config);
  auto back = resumed.expect<stream::Online>();
  EXPECT_TRUE(back.resumed);
  EXPECT_EQ(back.sm_stream_id, online.sm_stream_id);
  EXPECT_EQ(back.bound_jid.str(), alice_jid);
  // The server had handled a1 to a3; a4 and a5 were sent again.
  EXPECT_EQ(back.h, 3u);

  // What the server kept for alice comes once; then all five of hers are acknowledged.
  auto [alice_h, redelivered] = acknowledged(resumed);
  EXPECT_EQ(alice_h, 5u);
  EXPECT_THAT(redelivered, ElementsAre("b4", "b5"));
  EXPECT_THAT(resumed->cells.sm->snapshot()->unacked, IsEmpty());
  EXPECT_THAT(after_round_trip(resumed), IsEmpty());
  // Bob gets a4 and a5, once.
  EXPECT_THAT(after_round_trip(bob), ElementsAre("a4", "a5"));
}

}  // namespace resume_test
}  // namespace
}  // namespace xmpp
