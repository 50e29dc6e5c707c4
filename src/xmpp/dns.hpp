#pragma once

// Locating an XMPP server (RFC 6120 section 3.2, XEP-0368 section 3): DNS SRV records of the
// client service at the domain, ordered by priority and weight (RFC 2782), with the domain
// itself on the service's default port when the domain has no such record.
//
// Lookups go through c-ares. A Resolver holds a configuration read once from the system's
// resolver configuration file (name servers, search domains, options), with lookups in the
// hosts file switched off. Every lookup runs a c-ares channel of its own on the executor of
// the coroutine that awaits it: c-ares' sockets are watched by that event loop and its
// time-outs are timers there, so no thread is spent waiting for DNS and an aborted lookup
// ends at once (its channel is destroyed with it).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace xmpp::dns {

// One SRV resource record (RFC 2782).
struct SrvRecord {
  std::string target;
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  bool operator==(const SrvRecord&) const = default;
};

// A host name (or an address literal) and a port to connect to.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

class Resolver {
 public:
  // From the system's resolver configuration file, /etc/resolv.conf.
  static base::Result<Resolver> from_system();
  // From a resolver configuration file; a file that cannot be read gives an empty
  // configuration (no name servers) with default options. Fails only when c-ares cannot be
  // set up.
  static base::Result<Resolver> from_resolv_conf(const std::filesystem::path& path);
  // Asking only these name servers ("127.0.0.1:5353,[::1]:53"), without search domains.
  static base::Result<Resolver> with_servers(std::string_view servers);

  ~Resolver();
  Resolver(const Resolver&);
  Resolver(Resolver&&) noexcept;
  Resolver& operator=(const Resolver&);
  Resolver& operator=(Resolver&&) noexcept;

  // The SRV records of `name` (such as "_xmpp-client._tcp.example.org"), as the server gave
  // them. An empty list when the name has no SRV records (or does not exist); an error when
  // the lookup itself failed (no answer, a broken answer). A name under "localhost" has none
  // (RFC 6761), without a lookup.
  rt::Task<base::Result<std::vector<SrvRecord>>> lookup_srv(std::string name) const;
  // The IPv6 and IPv4 addresses of `host` as text, in the order to try them. An address
  // literal is returned as it is, without a lookup; "localhost" and the names under it are
  // the loopback addresses (RFC 6761), also without one: the hosts file is not read.
  rt::Task<base::Result<std::vector<std::string>>> lookup_host(std::string host) const;

  struct Template;

 private:
  explicit Resolver(std::shared_ptr<const Template> config);
  std::shared_ptr<const Template> config_;
};

// The client service to look for: the SRV service label and the port to use when there is
// no record.
struct Service {
  std::string srv;  // "_xmpp-client._tcp"
  std::uint16_t default_port = 0;
};

// STARTTLS on the classic client port, and TLS from the first byte (XEP-0368).
Service starttls_service();
Service direct_tls_service();

// Orders SRV records for connecting (RFC 2782): by priority, lowest first; within one
// priority a weighted random order, where `random(n)` returns a number from 0 to n. Records
// of weight 0 are tried last within their priority unless they are drawn by a draw of 0.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records,
                                 const std::function<std::uint32_t(std::uint32_t)>& random);

// The endpoints to try for `domain`, in order: the targets of its SRV records for `service`,
// ordered as above, or the domain itself on the default port when it has none or the lookup
// failed. Without a resolver no SRV lookup is made (the domain on the default port).
// Fails when the domain's SRV record says the service is not offered (the target ".").
rt::Task<base::Result<std::vector<Endpoint>>> locate(const Resolver* resolver,
                                                     const Service& service,
                                                     std::string_view domain);

}  // namespace xmpp::dns
