// Stream management against Prosody: the TCP connection dies under a live stream, a new
// client resumes the session from the snapshot the old one left, and no stanza sent in either
// direction is lost or delivered twice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_client.hpp"
#include "xmpp/xep/0198_stream_management.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace xmpp {
namespace {

using namespace std::chrono_literals;
using testing::body;
using testing::chat;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::prosody_config;
using testing::TestClient;
using Transport = negotiation::Transport;

constexpr std::string_view kPassword = "correct horse";

// Relays TCP connections from a loopback port to a target port on loopback, until told to go
// dark (everything is then dropped in both directions) or to cut the connections.
class Proxy {
 public:
  explicit Proxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    stop_ = true;
    acceptor_.join();
    cut();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void go_dark() { dark_ = true; }
  // Closes every relayed connection, as a network that died would leave them.
  void cut() {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& pump : pumps_) pump.join();
    pumps_.clear();
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      sockets_.insert(sockets_.end(), {client, server});
      pumps_.emplace_back([this, client, server] { pump(client, server); });
      pumps_.emplace_back([this, client, server] { pump(server, client); });
    }
  }

  void pump(int from, int to) {
    char buffer[16384];
    for (;;) {
      ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (!dark_ && ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dark_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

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
  Proxy proxy(server->ports().c2s_direct_tls);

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

}  // namespace
}  // namespace xmpp
