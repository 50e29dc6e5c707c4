#pragma once

// The byte stream under an XMPP stream: a TCP connection, encrypted with TLS from the first
// byte (XEP-0368) or upgraded in the middle of the stream (STARTTLS, RFC 6120 section 5).
//
// One read and one write may be pending at the same time (a reader task and a writer), on the
// executor the transport was made on. Aborting a pending operation leaves the transport
// unusable except for close().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "xmpp/tls.hpp"

namespace xmpp {

class Transport {
 public:
  // Opens a TCP connection to `port` at the first of `addresses` (IPv6 or IPv4 literals) that
  // accepts it, giving each at most `limit`.
  static rt::Task<base::Result<Transport>> connect(std::vector<std::string> addresses,
                                                   std::uint16_t port, rt::Duration limit);

  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  // The TLS handshake over the connection, verifying the certificate against `server_name`
  // (tls.hpp); `alpn` is the application protocol to offer. Fails with the reason a refused
  // certificate was refused. Only once, and with no read or write pending.
  rt::Task<base::Result<void>> start_tls(const tls::Context& context, std::string server_name,
                                         std::optional<std::string> alpn = std::nullopt);
  bool encrypted() const;

  // Reads what has arrived, at most `buffer.size()` bytes; 0 when the peer has closed the
  // connection (also without a TLS close_notify).
  rt::Task<base::Result<std::size_t>> read_some(std::span<char> buffer);
  // Writes all of `bytes`, which must stay alive until this completes.
  rt::Task<base::Result<void>> write(std::string_view bytes);
  // Closes the connection at once: no TLS close_notify, pending operations end with an error.
  void close();

  // The channel-binding data of the TLS session (tls.hpp); nothing before start_tls.
  std::optional<std::string> tls_exporter() const;
  std::optional<std::string> tls_server_end_point() const;
  // The server's address and port, "127.0.0.1:5222".
  const std::string& peer() const;

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace xmpp
