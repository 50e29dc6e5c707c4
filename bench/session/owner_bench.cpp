// Inbound throughput of the connection owner task against the Prosody fixture: chat messages
// from the socket through the reader, the fast path, the inbound queue and the router into the
// session actor's mailbox (a stand-in session that records them). Prosody holds the messages
// as offline messages (stored before the clock starts) and sends them in one burst when the
// account's presence goes out; the time runs from that presence to the last message handled by
// the session. For comparison, the client library alone on the same path (the server's share
// of the time), and the limit: the stream parser alone on the same messages, serialised as they
// arrived, in 16 KiB slices.
//
// Run: build-rel/bench/session/session_owner_bench [messages, 2000] [rounds, 2]
// (the server stores offline messages, and archives every message, at a cost that grows with
// their number: beyond about 8000 messages in all it stays busy for longer than a client's
// keepalive probe waits, and the sender's stream ends)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "fixtures/prosody/prosody.hpp"
#include "owner_harness.hpp"
#include "proto/live_client.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessarin_proto::managed_client::ConnectionMethod;
using tessarin_proto::test_support::chat;
using tessarin_test::session::OwnerHarness;

constexpr std::string_view kPassword = "correct horse";

int fail(int line) {
  std::fprintf(stderr, "failed at line %d\n", line);
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Parses the messages as one stream; seconds taken.
double parse_seconds(const std::vector<std::string>& messages) {
  std::string stream =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
      "version='1.0'>";
  for (const std::string& message : messages) stream += message;
  const Clock::time_point start = Clock::now();
  xmpp::StreamParser parser;
  std::size_t elements = 0;
  for (std::size_t at = 0; at < stream.size(); at += 16384) {
    for (auto& event : parser.feed(std::string_view(stream).substr(at, 16384))) {
      elements += std::holds_alternative<xmpp::ElementReceived>(event);
    }
  }
  const double taken = seconds_since(start);
  if (elements != messages.size()) std::fprintf(stderr, "parsed %zu elements\n", elements);
  return taken;
}

int run(std::size_t count, int rounds) {
  tessarin_core::test_support::XdgDirs dirs;
  auto server = tessarin_test::Prosody::start({});
  if (!server) {
    std::fprintf(stderr, "prosody: %s\n", server.error().to_string().c_str());
    return 1;
  }
  for (std::string_view account : {"alice", "bob"}) {
    if (!server->register_account(account, kPassword)) return fail(__LINE__);
  }
  rt::Arbiter loop("bench");
  auto bob_auth = rt::test_support::block_on(
      loop.executor(),
      tessarin_proto::managed_client::load_auth_config("bob@localhost", std::string(kPassword)));
  tessarin_test::proto::LiveClient bob(*server, "bob@localhost/desk", *bob_auth);
  bob.expect<xmpp::stream::Online>();
  const auto reach = [&](ConnectionMethod method) {
    return tessarin_test::proto::reach(*server, method);
  };

  const auto ping = [&] {
    while (bob->events.try_receive()) {
    }
    auto answer = bob.run(
        bob->iq.request(xmpp::xep::ping::make_ping("sync", xmpp::Jid::parse("localhost").value()),
                        600s),
        600s);
    if (!answer) std::fprintf(stderr, "ping: %s\n", answer.error().to_string().c_str());
    return answer.has_value();
  };
  // Offline messages for alice, stored by the server before the clock starts.
  const auto store_offline = [&](int round) {
    for (std::size_t i = 0; i < count; ++i) {
      auto sent = bob.run(bob->sender.send_stanza(chat(
          fmt::format("round {} message {}: but soft, what light", round, i), "alice@localhost")));
      if (!sent) return fail(__LINE__) == 0;
      // Whatever the server tells bob must not back up into his stream.
      while (bob->events.try_receive()) {
      }
    }
    return ping();
  };
  const auto presence = [] { return xmpp::Element("presence", std::string(xmpp::ns::kClient)); };

  std::printf("%zu messages per round\n", count);
  for (int round = 0; round < rounds; ++round) {
    // The client library alone, on the same path: the server's share of the time.
    if (!store_offline(2 * round)) return fail(__LINE__);
    auto alice_auth = rt::test_support::block_on(
        loop.executor(), tessarin_proto::managed_client::load_auth_config("alice@localhost",
                                                                          std::string(kPassword)));
    double bare_seconds = 0;
    {
      tessarin_test::proto::LiveClient alice(*server, "alice@localhost/bare", *alice_auth);
      alice.expect<xmpp::stream::Online>();
      const Clock::time_point start = Clock::now();
      if (!alice.run(alice->sender.send_stanza(presence()))) return fail(__LINE__);
      for (std::size_t got = 0; got < count;) {
        auto received = alice.expect<xmpp::stream::StanzaReceived>();
        got += received.stanza.name() == "message";
      }
      bare_seconds = seconds_since(start);
      alice.run(alice->close());
    }

    if (!store_offline(2 * round + 1)) return fail(__LINE__);
    OwnerHarness owner;
    owner.start("alice@localhost/phone", std::string(kPassword),
                {.direct_tls = reach(ConnectionMethod::DirectTls),
                 .starttls = reach(ConnectionMethod::StartTls)});
    if (!owner.wait_for([](const auto& r) { return r.onlines == 1; })) return fail(__LINE__);
    const Clock::time_point start = Clock::now();
    if (!owner.sender().send_stanza(presence())) return fail(__LINE__);
    if (!owner.wait_for([&](const auto& r) { return r.messages_xml.size() >= count; }, 600s)) {
      std::fprintf(stderr, "only %zu messages arrived\n", owner.record().messages_xml.size());
      return 1;
    }
    const double owner_seconds = seconds_since(start);
    const auto messages = owner.record().messages_xml;
    std::size_t bytes = 0;
    for (const std::string& message : messages) bytes += message.size();
    const double parse = parse_seconds(messages);
    std::printf(
        "round %d: owner task to the session %.0f msg/s (%.1f MB/s); client library alone "
        "%.0f msg/s; raw parse (limit) %.0f msg/s (%.1f MB/s)\n",
        round, count / owner_seconds, bytes / owner_seconds / 1e6, count / bare_seconds,
        count / parse, bytes / parse / 1e6);
    if (!owner.sender().logout() || !owner.wait_exit()) return fail(__LINE__);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  return run(count, rounds);
}
