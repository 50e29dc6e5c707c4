/*
 * Turns a domain into a connected Transport. connect() takes either the fixed endpoint or the list
 * from dns::locate, resolves each host in turn and keeps the first TCP connection made. In Direct
 * TLS mode it then runs the handshake on that connection. A host that fails to resolve or connect
 * only moves the loop on, and the last such failure goes into the final error.
 */
#include "xmpp/connector.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "rt/time.hpp"

namespace xmpp::connector {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectorLogTarget = "xmpp::connector";

// The system's own name resolution, for a client built without a resolver.
rt::Task<base::Result<std::vector<std::string>>> system_lookup(const std::string& host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error puts a failed lookup into ec instead of throwing, so it can be returned as a
  // Result.
  auto results =
      co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("address lookup failed: " + ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  co_return addresses;
}

}  // namespace

dns::Service service(Mode mode) {
  return mode == Mode::DirectTls ? dns::direct_tls_service() : dns::starttls_service();
}

rt::Task<base::Result<Transport>> connect(std::string domain, Mode mode, const Options& options,
                                          const tls::Context& context) {
  // Points into options, which like context is held by reference: the caller keeps both alive
  // until the task has finished.
  const dns::Resolver* resolver = options.resolver ? &*options.resolver : nullptr;
  std::vector<dns::Endpoint> endpoints;
  if (options.endpoint) {
    endpoints.push_back(*options.endpoint);
  } else {
    // Named: GCC 12 destroys an aggregate temporary of a co_await expression twice.
    const dns::Service wanted = service(mode);
    auto located = co_await dns::locate(resolver, wanted, domain);
    if (!located) co_return located.error();
    endpoints = std::move(*located);
  }

  std::optional<Transport> transport;
  std::string failure;
  for (const dns::Endpoint& endpoint : endpoints) {
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    base::Result<std::vector<std::string>> addresses = base::fail("");
    if (resolver) {
      addresses = co_await resolver->lookup_host(endpoint.host);
    } else {
      addresses = co_await system_lookup(endpoint.host);
    }
    if (!addresses) {
      failure = fmt::format("{}: {}", endpoint.host, addresses.error().to_string());
      base::log::debug(kConnectorLogTarget, "{}", failure);
      continue;
    }
    auto connected =
        co_await Transport::connect(std::move(*addresses), endpoint.port, options.attempt_limit);
    if (connected) {
      transport.emplace(std::move(*connected));
      break;
    }
    failure = connected.error().to_string();
  }
  // locate() never succeeds with an empty list, so at least one endpoint was tried and failure
  // holds the last reason.
  if (!transport) {
    co_return base::fail(fmt::format("cannot reach {}: {}", domain, failure));
  }

  if (mode == Mode::DirectTls) {
    // Two results are nested here: the outer one is empty when the time limit ran out, the inner
    // one carries the handshake's own error. The limit starts afresh, whatever the TCP attempts
    // took.
    auto secured = co_await rt::timeout(
        transport->start_tls(context, domain, std::string(kDirectTlsAlpn)), options.attempt_limit);
    if (!secured || !*secured) {
      transport->close();
      if (!secured) co_return base::fail(fmt::format("TLS handshake with {} timed out", domain));
      co_return secured->error();
    }
  }
  co_return std::move(*transport);
}

}  // namespace xmpp::connector
