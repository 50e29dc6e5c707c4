#pragma once

// A managed client on its own event loop, driven from the test thread, and how it reaches the
// Prosody fixture.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "fixtures/process/process.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"
#include "tessarin_proto/managed_client.hpp"

namespace tessarin_test::proto {

using tessarin_proto::managed_client::ConnectionMethod;
using tessarin_proto::managed_client::ManagedClient;
using tessarin_proto::managed_client::ServerOverride;

// The fixture's port for the method, trusting its certificate.
inline ServerOverride reach(const Prosody& server, ConnectionMethod method) {
  const std::uint16_t port =
      method == ConnectionMethod::DirectTls ? server.ports().c2s_direct_tls : server.ports().c2s;
  return ServerOverride{.endpoint = xmpp::dns::Endpoint{std::string(server.address()), port},
                        .tls = {.extra_ca_file = server.ca_file()}};
}

// What the server has logged so far (debug level: every stanza it received, by its top tag).
inline std::string server_log(const Prosody& server) {
  return process::read_text_file(server.log_file());
}

class LiveClient {
 public:
  LiveClient(const Prosody& server, std::string_view full_jid,
             tessarin_proto::managed_client::AuthConfig auth,
             std::optional<xmpp::sm::Snapshot> resume = std::nullopt,
             ConnectionMethod method = ConnectionMethod::DirectTls)
      : client_(tessarin_proto::managed_client::build_managed_client(
            loop_.executor(), xmpp::FullJid::parse(full_jid).value(), std::move(auth),
            std::move(resume), method, reach(server, method))) {}

  ManagedClient* operator->() { return &client_; }

  template <class T>
  T run(rt::Task<T> task, rt::Duration limit = std::chrono::seconds(20)) {
    return rt::test_support::block_on(loop_.executor(), std::move(task), limit);
  }

  // The next event, which must be of kind E (skipping stanzas when E is not a stanza).
  template <class E>
  E expect() {
    for (;;) {
      auto event = run(rt::timeout(client_.events.receive(), std::chrono::seconds(20)));
      if (!event) throw std::runtime_error("no event in time");
      if (!*event) throw std::runtime_error("the event queue has ended");
      if (E* value = std::get_if<E>(&**event)) return std::move(*value);
      if (auto* ended = std::get_if<xmpp::stream::Disconnected>(&**event)) {
        throw std::runtime_error("disconnected: " + ended->error.message());
      }
    }
  }

 private:
  rt::Arbiter loop_{"xmpp-system"};
  ManagedClient client_;
};

}  // namespace tessarin_test::proto
