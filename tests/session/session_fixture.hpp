#pragma once

// What the owner-task tests against Prosody share: the suite's server with its accounts, a
// peer client, and the chat messages and tracking records they exchange.

#include <optional>
#include <stdexcept>
#include <string>

#include "fixtures/prosody/suite.hpp"
#include "proto/live_client.hpp"
#include "proto/on_loop.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "tessarin_session/actor/owner_task.hpp"

namespace tessarin_test::session {

using tessarin_proto::test_support::chat;
using tessarin_proto::test_support::tracked;

inline constexpr std::string_view kPassword = "correct horse";

class OwnerProsodySuite : public proto::OnLoop<ProsodySuite> {
 protected:
  // Both of the server's ports, Direct TLS through `direct_tls_port` when given.
  tessarin_session::actor::ServerOverrides reach(
      std::optional<std::uint16_t> direct_tls_port = std::nullopt) const {
    auto direct =
        proto::reach(*server_, tessarin_proto::managed_client::ConnectionMethod::DirectTls);
    if (direct_tls_port) direct.endpoint->port = *direct_tls_port;
    return {.direct_tls = direct,
            .starttls =
                proto::reach(*server_, tessarin_proto::managed_client::ConnectionMethod::StartTls)};
  }

  tessarin_proto::managed_client::AuthConfig auth(std::string account) {
    auto config = block(tessarin_proto::managed_client::load_auth_config(std::move(account),
                                                                         std::string(kPassword)));
    if (!config) throw std::runtime_error(config.error().to_string());
    return std::move(*config);
  }
};

}  // namespace tessarin_test::session
