#pragma once

// TLS for client streams (RFC 6120 section 5, RFC 7590, XEP-0368): the client configuration,
// the set-up of one session, and the channel-binding data of an established session
// (RFC 9266 tls-exporter, RFC 5929 tls-server-end-point) for SCRAM-*-PLUS.
//
// A session is always verified: the server's certificate must chain to the system's trust
// store or to the optional extra trust anchor, and must name the XMPP domain (RFC 6125: the
// domain the client wants to reach, not a host name learnt from DNS). TLS 1.2 is the oldest
// version accepted. These are OpenSSL functions; the sockets live in xmpp/transport.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace xmpp::tls {

struct Settings {
  // A PEM file of certificates to trust beside the system's store (a private server's own
  // certificate authority).
  std::optional<std::filesystem::path> extra_ca_file;
};

// The client configuration shared by the sessions made from it.
class Context {
 public:
  static base::Result<Context> create(const Settings& settings);

  ssl_ctx_st* native() const { return context_.get(); }

 private:
  explicit Context(std::shared_ptr<ssl_ctx_st> context) : context_(std::move(context)) {}
  std::shared_ptr<ssl_ctx_st> context_;
};

// Prepares a new session before its handshake: the server name to send (SNI) and to find in
// the certificate (an address literal is not sent, and must be in the certificate as an
// address), and the application protocol to offer (ALPN), if any.
base::Result<void> prepare_session(ssl_st* ssl, const std::string& server_name,
                                   std::optional<std::string_view> alpn);

// Why a handshake failed: the reason the certificate was refused when verification failed,
// else `fallback` (the error the handshake reported).
std::string handshake_failure(ssl_st* ssl, std::string_view fallback);

// "TLSv1.3 TLS_AES_256_GCM_SHA384", for the log.
std::string describe(ssl_st* ssl);

// The tls-exporter channel binding: 32 bytes exported with the label
// "EXPORTER-Channel-Binding" and no context. Only where RFC 9266 allows it: TLS 1.3, or TLS 1.2
// with the extended master secret.
std::optional<std::string> tls_exporter(ssl_st* ssl);
// The tls-server-end-point channel binding: the hash of the server's certificate with the hash
// function of its signature (SHA-256 for MD5 and SHA-1); nothing when the signature names no
// single hash function (Ed25519).
std::optional<std::string> tls_server_end_point(ssl_st* ssl);

}  // namespace xmpp::tls
