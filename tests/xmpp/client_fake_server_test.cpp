// The client worker against a scripted server: what the stream reports, stream management on
// the wire, keepalive probes, IQ tracking, detach and close, and the ends of a stream.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "fixtures/xmpp_server/fake_server.hpp"

namespace xmpp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Progress = stream::Progress;
using test_support::body;
using test_support::chat;
using test_support::TestClient;

// The address the scripted server assigns at login. Its resource differs from the "balcony" in the
// default configuration, so a matching bound_jid must have come from the server.
constexpr std::string_view kBound = "juliet@fake.test/tessarin-1";
constexpr std::string_view kLimits =
    "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>1000</max-bytes>"
    "<idle-seconds>120</idle-seconds></limits>";

// The body goes into the XML unescaped, so callers pass text without markup characters.
std::string message_xml(std::string_view from, std::string_view body) {
  return fmt::format("<message from='{}' to='{}' type='chat'><body>{}</body></message>", from,
                     kBound, body);
}

// The value of the first attribute `name` in `xml`, quoted either way.
std::string attribute(std::string_view xml, std::string_view name) {
  // Double quotes are tried across the whole text before single ones. The leading space in the
  // pattern keeps "id" from matching the tail of a longer attribute name, and a missing attribute
  // gives an empty string.
  for (char quote : {'"', '\''}) {
    auto at = xml.find(fmt::format(" {}={}", name, quote));
    if (at == std::string_view::npos) continue;
    // Skips the space, the name, the equals sign and the opening quote: for " id='7'" that is 2 +
    // 3 = 5 characters, which lands on the 7.
    at += name.size() + 3;
    return std::string(xml.substr(at, xml.find(quote, at) - at));
  }
  return {};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tessarin_test::FakeServer::start("fake.test");
    ASSERT_TRUE(server) << server.error().to_string();
    server_.emplace(std::move(*server));
  }

  // The endpoint is always the fake server on loopback, whatever domain the JID names. A test can
  // therefore log in under a domain that the server's certificate does not cover.
  client::Config config(std::string_view jid = "juliet@fake.test/balcony") const {
    return client::Config{
        .login = negotiation::Config{.jid = FullJid::parse(jid).value(),
                                     .password = "pencil",
                                     .user_agent = {"d4565fa7-4d72-4749-b3d3-740edbf87770",
                                                    "Tessarin", std::nullopt},
                                     .bind2_tag = "tessarin",
                                     .transport = negotiation::Transport::DirectTls},
        .server = {.endpoint = dns::Endpoint{"127.0.0.1", server_->port()},
                   .tls = {.extra_ca_file = server_->ca_file()}},
    };
  }

  // emplace destroys an earlier client before building the new one, so a test may start several in
  // turn, but a reference from a previous call is then dangling.
  client::Client& start(client::Config config) { return *client_.emplace(std::move(config)); }

  // Starts a client and logs it in; with `sm_id` stream management runs.
  client::Client& online(std::string_view sm_id, client::StreamSettings settings = {}) {
    client::Config c = config();
    c.stream = settings;
    client::Client& client = start(std::move(c));
    // The client works on its own loop, which leaves the test thread free to play the server here.
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    // The Online event is consumed, so a test's next expect sees what follows it.
    EXPECT_TRUE(server_->accept());
    EXPECT_TRUE(server_->login(kBound, sm_id, ""));
    expect<stream::Online>();
    return client;
  }

  template <class T>
  T run(rt::Task<T> task) {
    // Blocks the test thread until the task is done; a client must have been started first.
    return client_->run(std::move(task));
  }
  template <class E>
  E expect() {
    return client_->expect<E>();
  }
  template <class T>
  rt::JoinHandle<T> spawn(rt::Task<T> task) {
    // For tasks that finish only after the test thread has acted as the server; run would block
    // before it could do so.
    return client_->spawn(std::move(task));
  }

  // The event queue has ended (nothing more will come).
  bool events_ended() {
    // The outer result is empty when 10 seconds pass, the inner one when the queue has ended. A
    // queue that is still open and an unexpected further event both give false.
    auto event = run(rt::timeout((*client_)->events.receive(), 10s));
    return event && !*event;
  }

  // Declared before the client so that it is destroyed after it: the client never outlives the
  // server it talks to.
  std::optional<tessarin_test::FakeServer> server_;
  std::optional<TestClient> client_;
};

TEST_F(ClientTest, OnlineStanzasAcknowledgementsAndCleanClose) {
  client::Client& client = start(config());
  ASSERT_TRUE(server_->accept());
  ASSERT_TRUE(
      server_->login(kBound, "sm-1", std::string(kLimits) + "<csi xmlns='urn:xmpp:csi:0'/>"));
  auto online = expect<stream::Online>();
  EXPECT_EQ(online.bound_jid.str(), kBound);
  EXPECT_FALSE(online.resumed);
  EXPECT_EQ(online.sm_stream_id, "sm-1");
  EXPECT_EQ(online.features.limits.max_bytes, 1000u);
  EXPECT_EQ(online.features.limits.idle_seconds, 120u);
  EXPECT_TRUE(online.features.csi);
  const AuthNegotiation negotiated{AuthNegotiation::Sasl2{"PLAIN", false},
                                   AuthNegotiation::Binding::Bind2,
                                   AuthNegotiation::StreamManagement::InlineFresh, false};
  EXPECT_EQ(online.negotiation, negotiated);
  // The negotiation is published twice, in the Online event and in the auth cell, and both must
  // agree.
  EXPECT_EQ(client.cells.auth->get(), negotiated);

  ASSERT_TRUE(server_->send(message_xml("romeo@fake.test/a", "hello")));
  auto received = expect<stream::StanzaReceived>();
  EXPECT_EQ(body(received.stanza), "hello");

  auto token = run(client.sender.send_stanza(chat("romeo@fake.test", "hi")));
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_FALSE(token->id().empty());
  // The 1 is this stanza's position in the outbound count, matching outbound_h below. Without
  // stream management that field stays empty.
  EXPECT_EQ(token->current(), (Progress{Progress::State::Sent, 1, ""}));
  auto sent = server_->read_until("</message>");
  ASSERT_TRUE(sent);
  // The test set no id on the message, so the one on the wire was generated during sending and the
  // token carries the same value.
  EXPECT_EQ(attribute(*sent, "id"), token->id());
  // One message has come in and one has gone out with no acknowledgement yet, hence both counts at
  // 1 and a single unacked stanza.
  auto snapshot = client.cells.sm->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->previd, "sm-1");
  EXPECT_EQ(snapshot->inbound_h, 1u);
  EXPECT_EQ(snapshot->outbound_h, 1u);
  EXPECT_EQ(snapshot->unacked.size(), 1u);

  // The server's request is answered with the count; its acknowledgement settles the stanza.
  ASSERT_TRUE(server_->send("<r xmlns='urn:xmpp:sm:3'/><a xmlns='urn:xmpp:sm:3' h='1'/>"));
  // The h of 1 covers the one message received. The server's <r/> and <a/> are not stanzas and do
  // not raise the count.
  EXPECT_TRUE(server_->read_until("<a xmlns=\"urn:xmpp:sm:3\" h=\"1\"/>"));
  EXPECT_EQ(expect<stream::SmAck>().h, 1u);
  EXPECT_EQ(run(token->settled()).state, Progress::State::Acked);
  EXPECT_TRUE(client.cells.sm->snapshot()->unacked.empty());

  // A clean close ends the session: no Disconnected, nothing left to resume.
  auto closing = spawn(client.close());
  // The close was spawned because the test thread has to read the client's end tag and answer with
  // the server's while it runs.
  EXPECT_TRUE(server_->read_until("</stream:stream>"));
  ASSERT_TRUE(server_->send("</stream:stream>"));
  EXPECT_TRUE(run(closing.join()));
  EXPECT_TRUE(events_ended());
  EXPECT_FALSE(client.cells.sm->snapshot());
  EXPECT_TRUE(server_->closed_within(5s));
}

TEST_F(ClientTest, SilentStreamIsProbedAndEndsWhenAProbeGoesUnanswered) {
  struct Case {
    std::string sm_id;
    std::string probe;
  };
  // With stream management the probe is an acknowledgement request; without it, a ping IQ to the
  // account's server.
  for (const Case& c : {Case{"sm-1", "<r xmlns=\"urn:xmpp:sm:3\"/>"},
                        Case{"", "<ping xmlns=\"urn:xmpp:ping\"/></iq>"}}) {
    SCOPED_TRACE(c.probe);
    // Each round starts a new client against the same server. After 300 ms without input a probe
    // goes out, and it has another 300 ms to be answered, which the error text below gives as
    // 0.3s.
    client::Client& client = online(c.sm_id, {.read_silence = 300ms, .response_limit = 300ms});
    auto probe = server_->read_until(c.probe);
    ASSERT_TRUE(probe);
    if (c.sm_id.empty()) {
      EXPECT_THAT(*probe, HasSubstr("to=\"fake.test\""));
      // The answer to the probe is the worker's own; the owner never sees it.
      ASSERT_TRUE(server_->send(
          fmt::format("<iq type='result' id='{}' from='fake.test'/>", attribute(*probe, "id"))));
    } else {
      // Nothing has been sent in this session, so the server acknowledges 0 stanzas. Unlike the
      // ping's answer, this one is reported to the owner and has to be taken from the queue.
      ASSERT_TRUE(server_->send("<a xmlns='urn:xmpp:sm:3' h='0'/>"));
      EXPECT_EQ(expect<stream::SmAck>().h, 0u);
    }
    // The next probe stays unanswered.
    ASSERT_TRUE(server_->read_until(c.probe));
    // expect throws on any other kind of event, so reaching Disconnected here also shows that the
    // ping's answer was not passed on.
    auto ended = expect<stream::Disconnected>();
    EXPECT_EQ(ended.error.message(), "I/O error: no answer to the keepalive probe within 0.3s");
    EXPECT_TRUE(events_ended());
    // The connection was lost, not the session.
    EXPECT_EQ(client.cells.sm->snapshot().has_value(), !c.sm_id.empty());
    EXPECT_TRUE(server_->closed_within(5s));
  }
}

TEST_F(ClientTest, IqAnswersAreMatchedByIdAndByTheAddressee) {
  client::Client& client = online("");
  // The id is left empty and gets filled in on sending, so the test has to read it from the wire
  // before it can answer.
  Element disco = make_iq(IqType::Get, "").set_attr("to", "romeo@fake.test/a");
  disco.append(Element("query", "http://jabber.org/protocol/disco#info"));
  auto request = spawn(client.iq.request(disco, 10s));
  auto sent = server_->read_until("</iq>");
  ASSERT_TRUE(sent);
  std::string id = attribute(*sent, "id");
  ASSERT_FALSE(id.empty());
  // An answer from someone else is not taken; it reaches the owner as any stanza would.
  ASSERT_TRUE(server_->send(
      fmt::format("<iq type='result' id='{}' from='mallory@fake.test/x' to='{}'/>", id, kBound)));
  // The id is right but the sender is not the addressee, so the request stays pending and still
  // accepts the reply sent next.
  EXPECT_EQ(expect<stream::StanzaReceived>().stanza.attr("from"), "mallory@fake.test/x");
  ASSERT_TRUE(server_->send(
      fmt::format("<iq type='error' id='{}' from='romeo@fake.test/a' to='{}'><error type='cancel'>"
                  "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                  id, kBound)));
  auto answer = run(request.join());
  // The outer result is the join, the inner one the request. An IQ of type error still counts as
  // an answer: the request succeeds and carries the error stanza.
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().to_string() : "");
  EXPECT_EQ(iq_type(**answer), IqType::Error);
  EXPECT_EQ(StanzaError::of(**answer)->condition, StanzaErrorCondition::ItemNotFound);

  // A request to the account's server answered without a from; one left unanswered.
  auto own = spawn(client.iq.request(make_iq(IqType::Get, "roster-1"), 10s));
  ASSERT_TRUE(server_->read_until("id=\"roster-1\"/>"));
  // The request had no addressee, so an answer without a from matches it.
  ASSERT_TRUE(server_->send("<iq type='result' id='roster-1'/>"));
  auto own_answer = run(own.join());
  ASSERT_TRUE(own_answer && *own_answer);
  EXPECT_EQ((*own_answer)->attr("id"), "roster-1");
  auto unanswered = run(client.iq.request(make_iq(IqType::Get, "late"), 200ms));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().to_string(), rt::kTimedOut);

  // Waiting requests end with the stream.
  auto waiting = spawn(client.iq.request(make_iq(IqType::Get, "w"), 10s));
  // Waiting until the request is on the wire makes sure it is pending when the connection drops.
  ASSERT_TRUE(server_->read_until("id=\"w\"/>"));
  server_->drop();
  auto ended = run(waiting.join());
  // The join itself succeeds; it is the request inside that carries the failure.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().to_string(), "stream ended");
  EXPECT_EQ(expect<stream::Disconnected>().error.message(),
            "I/O error: connection closed by the server");
}

TEST_F(ClientTest, ServerStreamErrorEndsTheSessionForGood) {
  client::Client& client = online("sm-1");
  // Establishes that there was a session to resume, so its absence at the end is the work of the
  // stream error.
  EXPECT_TRUE(client.cells.sm->snapshot());
  ASSERT_TRUE(server_->send(
      "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
      "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced by new connection</text>"
      "</stream:error></stream:stream>"));
  auto ended = expect<stream::Disconnected>();
  EXPECT_EQ(ended.error.kind, stream::Error::Kind::Disconnected);
  EXPECT_EQ(ended.error.message(), "disconnected: conflict: Replaced by new connection");
  EXPECT_TRUE(events_ended());
  // A lost connection keeps the snapshot, while an error sent by the server discards it, as a
  // clean close does.
  EXPECT_FALSE(client.cells.sm->snapshot());
}

TEST_F(ClientTest, DetachLeavesTheSessionResumableAndHandsBackWhatTheOwnerDidNotTake) {
  // With room for two events, the first two messages fill the queue and the worker is left holding
  // the third, which it has already counted.
  client::Client& client = online("sm-1", {.queue_depth = 2});
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(server_->send(message_xml("romeo@fake.test/a", fmt::format("m{}", i))));
  }
  // The owner has taken none of them; the worker waits for room for the third.
  ASSERT_TRUE(
      rt::test_support::eventually([&] { return client.cells.sm->snapshot()->inbound_h >= 3; }));
  // Sending still works while the worker waits for queue room. Reading the stanza back proves it
  // was written before the detach, so it must turn up in the snapshot as unacknowledged.
  auto token = run(client.sender.send_stanza(chat("romeo@fake.test", "unacknowledged")));
  ASSERT_TRUE(token);
  ASSERT_TRUE(server_->read_until("unacknowledged</body></message>"));

  stream::Detached detached = run(client.detach_quiet());
  ASSERT_TRUE(detached.snapshot);
  EXPECT_EQ(detached.snapshot->previd, "sm-1");
  EXPECT_EQ(detached.snapshot->outbound_h, 1u);
  ASSERT_EQ(detached.snapshot->unacked.size(), 1u);
  // Every stanza counted is handed back, in order, and nothing the worker did not count.
  ASSERT_EQ(detached.stanzas.size(), detached.snapshot->inbound_h);
  // Three is the lower bound established by the wait above; the test does not fix how far beyond
  // it the worker may have read.
  ASSERT_GE(detached.stanzas.size(), 3u);
  for (std::size_t i = 0; i < detached.stanzas.size(); ++i) {
    EXPECT_EQ(body(detached.stanzas[i]), fmt::format("m{}", i + 1));
  }
  // The connection is gone without the stream's end; the token no longer follows anything.
  auto rest = server_->read_until("</stream:stream>", 2s);
  // An empty result means no end tag was sent, which would have closed the session instead of
  // leaving it resumable.
  EXPECT_FALSE(rest);
  // The stanza now lives on in the snapshot's unacked list, so this token settles as Dropped
  // without ever reaching Acked.
  EXPECT_EQ(run(token->settled()).state, Progress::State::Dropped);
  EXPECT_TRUE(events_ended());
}

TEST_F(ClientTest, StanzasSentBeforeOnlineGoOutInOrderOnceOnline) {
  client::Client& client = start(config());
  // Both sends are spawned before the server has even accepted, leaving the test thread free to
  // carry out the login that lets them go.
  auto first = spawn(client.sender.send_stanza(chat("a@fake.test", "1")));
  auto second = spawn(client.sender.send_stanza(chat("a@fake.test", "2")));
  ASSERT_TRUE(server_->accept());
  ASSERT_TRUE(server_->login(kBound, "", ""));
  expect<stream::Online>();
  auto out = server_->read_until("<body>2</body></message>");
  ASSERT_TRUE(out);
  // The text read holds everything up to the second body, so positions give the order. If the
  // first were missing, find would return npos, the largest value, and the comparison would fail.
  EXPECT_LT(out->find("<body>1</body>"), out->find("<body>2</body>"));
  // Without stream management a written stanza is settled: no acknowledgement will come.
  auto token = run(first.join());
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(run((*token)->settled()), (Progress{Progress::State::Sent, std::nullopt, ""}));
  EXPECT_TRUE(run(second.join()));
}

TEST_F(ClientTest, CertificateForAnotherNameIsRefusedBeforeAnythingIsSent) {
  // The JID's domain is other.test while the endpoint is still the fake server, whose certificate
  // is for fake.test. The name checked is therefore the account's domain, not the host connected
  // to.
  start(config("juliet@other.test/balcony"));
  // The client refuses the certificate during the handshake, so the server never gets a usable
  // connection.
  EXPECT_FALSE(server_->accept());
  auto ended = expect<stream::Disconnected>();
  EXPECT_EQ(ended.error.kind, stream::Error::Kind::Io);
  EXPECT_THAT(ended.error.message(), HasSubstr("TLS handshake with other.test failed: "
                                               "certificate refused: hostname mismatch"));
  EXPECT_TRUE(events_ended());
}

}  // namespace
}  // namespace xmpp
