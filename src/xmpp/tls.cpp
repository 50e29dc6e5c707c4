/*
 * Wraps the OpenSSL calls that a client stream needs around its handshake. A Context is created
 * once and holds the trust and protocol settings; prepare_session then sets the expected name on
 * each session before the handshake. The remaining functions read a session afterwards: why it
 * failed, what was agreed, and the channel-binding bytes. OpenSSL keeps its errors in a queue per
 * thread, so failing paths empty it to keep old entries out of later messages.
 */
#include "xmpp/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/core.h>

namespace xmpp::tls {

namespace {

// The first queued OpenSSL error as text, clearing the queue.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With nothing queued, the caller's own words are the whole message.
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

}  // namespace

base::Result<Context> Context::create(const Settings& settings) {
  // The deleter frees the context on each early return below; SSL_CTX_free also accepts the null
  // pointer of a failed creation.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) return base::fail(openssl_error("TLS context set-up failed"));
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // For a client this makes the handshake fail when the certificate does not verify; the null
  // callback keeps OpenSSL's own verdict.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Compression invites CRIME; renegotiation is of no use to a client stream.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::fail(openssl_error("system trust store unavailable"));
  }
  if (settings.extra_ca_file) {
    std::string file = settings.extra_ca_file->string();
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
      return base::fail(openssl_error("cannot load trust anchors from " + file));
    }
  }
  return Context(std::move(context));
}

base::Result<void> prepare_session(SSL* ssl, const std::string& server_name,
                                   std::optional<std::string_view> alpn) {
  // An address literal is checked as an address and never sent as a name (RFC 6066 section 3).
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
    // The name was not an address, which is the usual case, so whatever the attempt queued must
    // not show up in a later error.
    ERR_clear_error();
    // "*.example.org" can still match, but a wildcard within a label, as in "im*.example.org",
    // cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first is the name sent to the server, the second the name its
    // certificate must carry.
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
        SSL_set1_host(ssl, server_name.c_str()) != 1) {
      return base::fail(openssl_error("invalid TLS server name " + server_name));
    }
  }
  if (alpn) {
    // The wire form: each protocol name preceded by its length.
    std::string list(1, static_cast<char>(alpn->size()));
    // "xmpp-client" becomes the byte 11 and then its 11 characters, 12 bytes in all. The length
    // has one byte, so a name must have 1 to 255 characters.
    list += *alpn;
    // Unlike its neighbours, this function returns 0 on success.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<unsigned>(list.size())) != 0) {
      return base::fail(openssl_error("ALPN set-up failed"));
    }
  }
  return base::ok();
}

std::string handshake_failure(SSL* ssl, std::string_view fallback) {
  long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when the server presented no certificate, so such failures get
  // the fallback.
  if (verify != X509_V_OK) {
    return fmt::format("certificate refused: {}", X509_verify_cert_error_string(verify));
  }
  return std::string(fallback);
}

std::string describe(SSL* ssl) {
  return fmt::format("{} {}", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
}

std::optional<std::string> tls_exporter(SSL* ssl) {
  // Without the extended master secret, a TLS 1.2 secret is not tied to its own handshake, so
  // exported bytes would not identify one connection.
  if (SSL_version(ssl) < TLS1_3_VERSION && SSL_get_extms_support(ssl) != 1) return std::nullopt;
  static constexpr std::string_view kLabel = "EXPORTER-Channel-Binding";
  std::string out(32, '\0');
  // The last 0 says that no context is used. In TLS 1.2 that gives other bytes than an empty
  // context would, and both ends must derive the same ones.
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                 kLabel.data(), kLabel.size(), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> tls_server_end_point(SSL* ssl) {
  // A borrowed pointer: the session keeps ownership, so it must not be freed here.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return std::nullopt;
  int digest_nid = NID_undef;
  if (X509_get_signature_info(certificate, &digest_nid, nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // A SHA-1 signature thus gives a 32-byte SHA-256 hash, while a SHA-384 one keeps its own 48
  // bytes.
  if (digest_nid == NID_md5 || digest_nid == NID_sha1) digest_nid = NID_sha256;
  const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
  if (digest == nullptr) return std::nullopt;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, hash, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Raw bytes that may include zeros, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(hash), length);
}

}  // namespace xmpp::tls
