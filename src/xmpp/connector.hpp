#pragma once

// Opening the connection of a client stream: where the server is (DNS SRV, or a fixed host
// and port), a TCP connection to the first address that answers, and for Direct TLS
// (XEP-0368) the TLS handshake. A STARTTLS connection comes back unencrypted; the stream
// negotiation upgrades it once the server has agreed (Transport::start_tls).

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "xmpp/dns.hpp"
#include "xmpp/negotiation.hpp"
#include "xmpp/tls.hpp"
#include "xmpp/transport.hpp"

namespace xmpp::connector {

// Direct TLS is found through "_xmpps-client._tcp" (default port 5223), STARTTLS through
// "_xmpp-client._tcp" (default port 5222).
using Mode = negotiation::Transport;

// The application protocol a Direct TLS connection offers (XEP-0368 section 3).
inline constexpr std::string_view kDirectTlsAlpn = "xmpp-client";

struct Options {
  // The resolver for SRV and address lookups. Without one no SRV record is looked up, and the
  // domain's addresses come from the system's own name resolution (getaddrinfo).
  std::optional<dns::Resolver> resolver;
  // Connect here instead of where DNS points (a server on a test port). The certificate is
  // still checked against the domain.
  std::optional<dns::Endpoint> endpoint;
  tls::Settings tls;
  // The time each TCP connection attempt, and the Direct TLS handshake, may take.
  rt::Duration attempt_limit = std::chrono::seconds(30);
};

// The SRV service and default port of a mode.
dns::Service service(Mode mode);

// Connects to the server of `domain` (the name looked up, and the name its certificate must
// carry): every endpoint in order and every address of each, until a TCP connection is made.
// With Direct TLS the handshake follows on that connection; a failed handshake (a refused
// certificate) is not retried elsewhere. The error names the last failure.
rt::Task<base::Result<Transport>> connect(std::string domain, Mode mode, const Options& options,
                                          const tls::Context& context);

}  // namespace xmpp::connector
