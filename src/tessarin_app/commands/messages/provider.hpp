#pragma once

// What is known about the account's server and the push path, for the provider page. Both
// always answer; what cannot be learnt reads as false, 0 or empty.

#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::messages {

struct RequestProviderInfo {
  using Reply = tessarin_core::models::ProviderInfoPayload;
};

// The session's fresh answer from the server.
struct RequestServerInfo {
  using Reply = tessarin_core::models::ServerInfoSummary;
};

}  // namespace tessarin_app::commands::messages
