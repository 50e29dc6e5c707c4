#pragma once

// Shared by the client tests: a client driven from the test thread, the configuration for an
// account on the Prosody fixture, and small stanza helpers.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "fixtures/prosody/prosody.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "xmpp/client.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp::test_support {

// A login as `user` on the fixture, reaching it directly on the port of the transport (or on
// `port` when given, such as a proxy's).
inline client::Config prosody_config(const tessarin_test::Prosody& server, std::string_view user,
                                     std::string password, negotiation::Transport transport,
                                     std::optional<std::uint16_t> port = std::nullopt) {
  std::uint16_t server_port = transport == negotiation::Transport::DirectTls
                                  ? server.ports().c2s_direct_tls
                                  : server.ports().c2s;
  return client::Config{
      .login =
          negotiation::Config{
              .jid = FullJid::parse(fmt::format("{}@{}/phone", user, server.domain())).value(),
              .password = std::move(password),
              .user_agent = {"d4565fa7-4d72-4749-b3d3-740edbf87770", "Tessarin", std::nullopt},
              .bind2_tag = "tessarin",
              .transport = transport},
      .server = {.endpoint =
                     dns::Endpoint{std::string(server.address()), port.value_or(server_port)},
                 .tls = {.extra_ca_file = server.ca_file()}},
  };
}

inline Element chat(std::string_view to, std::string_view body) {
  return make_message(MessageType::Chat)
      .set_attr("to", std::string(to))
      .append(Element("body", std::string(ns::kClient)).append_text(body));
}

inline std::string body(const Element& stanza) {
  return stanza.child_text("body", ns::kClient).value_or("");
}

// A client on its own event loop, driven from the test thread.
class TestClient {
 public:
  explicit TestClient(client::Config config)
      : client_(client::start(loop_.executor(), std::move(config))) {}

  client::Client& operator*() { return client_; }
  client::Client* operator->() { return &client_; }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }
  template <class T>
  rt::JoinHandle<T> spawn(rt::Task<T> task) {
    return rt::spawn(loop_.executor(), std::move(task));
  }

  // The next event, or an exception when none comes in time.
  stream::Event next() {
    auto event = run(rt::timeout(client_.events.receive(), std::chrono::seconds(20)));
    if (!event) throw std::runtime_error("no event in time");
    if (!*event) throw std::runtime_error("the event queue has ended");
    return std::move(**event);
  }

  // The next event, which must be of kind E.
  template <class E>
  E expect() {
    stream::Event event = next();
    if (E* value = std::get_if<E>(&event)) return std::move(*value);
    auto* ended = std::get_if<stream::Disconnected>(&event);
    throw std::runtime_error(
        fmt::format("unexpected event #{} {}", event.index(), ended ? ended->error.message() : ""));
  }

 private:
  rt::Arbiter loop_{"test-client"};
  client::Client client_;
};

}  // namespace xmpp::test_support
