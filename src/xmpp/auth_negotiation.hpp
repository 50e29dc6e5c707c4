#pragma once

// How a client stream was negotiated: authentication, binding, stream management and client
// state indication, as reported when the stream comes online.

#include <cstdint>
#include <string>
#include <variant>

namespace xmpp {

struct AuthNegotiation {
  // SASL (RFC 6120) with its mechanism.
  struct LegacySasl {
    std::string mechanism;
    bool operator==(const LegacySasl&) const = default;
  };
  // SASL 2 (XEP-0388) with its mechanism; `fast_token_used` when a fast-authentication token
  // (XEP-0484) stood in for the password.
  struct Sasl2 {
    std::string mechanism;
    bool fast_token_used = false;
    bool operator==(const Sasl2&) const = default;
  };

  enum class Binding : std::uint8_t { Legacy, Bind2 };

  // Stream management (XEP-0198): not enabled, enabled or resumed after the stream was
  // bound, or enabled or resumed inline during authentication.
  enum class StreamManagement : std::uint8_t {
    None,
    StandaloneFresh,
    StandaloneResumed,
    InlineFresh,
    InlineResumed,
  };

  std::variant<LegacySasl, Sasl2> authentication;
  Binding binding = Binding::Legacy;
  StreamManagement stream_management = StreamManagement::None;
  bool csi_enabled = false;

  bool operator==(const AuthNegotiation&) const = default;
};

}  // namespace xmpp
