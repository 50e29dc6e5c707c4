#pragma once

// The client side of a SASL mechanism (RFC 4422), as both SASL (RFC 6120 section 6) and
// SASL 2 drive it: an initial response, answers to challenges, and the check of the data the
// server sends with its success, by which mechanisms with mutual authentication prove the
// server. Data is raw bytes; the profiles base64-encode it on the wire.
//
// Channel bindings (RFC 5056) tie an authentication to the TLS connection it runs on; the
// caller reads them from its TLS session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace xmpp::sasl {

enum class ChannelBinding : std::uint8_t {
  // RFC 9266: the TLS exporter with label "EXPORTER-Channel-Binding", no context, 32 bytes.
  TlsExporter,
  // RFC 5929 section 4: the hash of the server's certificate.
  TlsServerEndPoint,
  // RFC 5929 section 3: the first Finished message of the handshake (TLS 1.2 and older).
  TlsUnique,
};

// "tls-exporter", "tls-server-end-point", "tls-unique".
std::string_view binding_name(ChannelBinding type);
std::optional<ChannelBinding> binding_from_name(std::string_view name);

// The channel-binding data of the TLS connection for a type, or nothing when the connection
// cannot give it (tls-unique under TLS 1.3, an unknown certificate hash, ...).
using ChannelBindingSource = std::function<std::optional<std::string>(ChannelBinding)>;

struct ChannelBindingData {
  ChannelBinding type = ChannelBinding::TlsExporter;
  std::string data;
};

class Mechanism {
 public:
  virtual ~Mechanism() = default;

  // The name as servers list it: "SCRAM-SHA-256-PLUS", "PLAIN", "HT-SHA-256-NONE", ...
  virtual std::string_view name() const = 0;
  // The first message, sent with the request to authenticate.
  virtual std::string initial_response() = 0;
  // The answer to a challenge; fails when the challenge is malformed or not expected.
  virtual base::Result<std::string> respond(std::string_view challenge) = 0;
  // Checks the data sent with the success (nothing when none came). Fails when the mechanism
  // authenticates the server and the server did not prove itself.
  virtual base::Result<void> verify_success(std::optional<std::string_view> data) = 0;
};

}  // namespace xmpp::sasl
