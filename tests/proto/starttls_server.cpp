/*
 * Runs a scripted XMPP server on the loopback interface that serves one client connection at a
 * time and upgrades it with STARTTLS. Starting it creates a certificate and a listening socket;
 * accepting then takes a client through the plain stream header, the TLS handshake and the second
 * header. After that the test sends XML and reads up to markers over the encrypted stream. All
 * calls share one state object, whose reads and writes go through TLS as soon as its SSL object is
 * set and over the bare socket before that.
 */
#include "starttls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fixtures/process/process.hpp"
#include "tessarin_core/test_support.hpp"

namespace tessarin_test::proto {

namespace {

constexpr std::string_view kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='scripted-1' from='localhost' "
    "version='1.0'>";
// Marks the end of the client's stream header, so the client must write this attribute last and
// with single quotes; otherwise the read waits on until it times out or the connection ends.
constexpr std::string_view kClientHeaderEnd = "xml:lang='en'>";

}  // namespace

// Owns the sockets and the TLS objects. Null pointers and -1 mean not yet acquired, so destruction
// also works after a start that failed halfway.
struct StartTlsServer::State {
  ~State() {
    drop();
    if (listener >= 0) ::close(listener);
    if (context != nullptr) SSL_CTX_free(context);
  }

  // Freeing the SSL object does not close a descriptor given through SSL_set_fd, so the socket is
  // closed separately. Resetting each field makes repeated calls harmless, and clearing the buffer
  // keeps one client's bytes from reaching the next.
  void drop() {
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (connection >= 0) ::close(connection);
    connection = -1;
    pending.clear();
  }

  base::Result<void> write(std::string_view bytes) {
    // In its default mode a blocking SSL_write succeeds only once everything is written, so a
    // positive result is enough, while send may write less and needs its count compared.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process.
    const bool ok = ssl != nullptr
                        ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0
                        : ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size());
    if (!ok) return base::fail("write failed");
    return base::ok();
  }

  // Returns everything up to and including the marker and keeps the rest for the next call. With
  // "<a/><b/>" buffered and marker "/>", the match is at 2, the end is 4, so "<a/>" is returned
  // and "<b/>" stays.
  base::Result<std::string> read_until(std::string_view marker) {
    std::size_t found;
    // The whole buffer is searched after each read, so a marker split across two reads is still
    // found.
    while ((found = pending.find(marker)) == std::string::npos) {
      char buffer[16384];
      const long got = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                      : ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return base::fail(
            fmt::format("connection ended waiting for {}; received: {}", marker, pending));
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = found + marker.size();
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }

  tessarin_core::test_support::TempDir directory;
  // Initialised from the directory, which therefore has to be declared before it.
  std::filesystem::path certificate = directory / "cert.pem";
  SSL_CTX* context = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  int connection = -1;
  SSL* ssl = nullptr;
  std::string pending;
};

StartTlsServer::StartTlsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartTlsServer::~StartTlsServer() = default;
StartTlsServer::StartTlsServer(StartTlsServer&&) noexcept = default;

base::Result<StartTlsServer> StartTlsServer::start() {
  auto state = std::make_unique<State>();
  const auto key = state->directory / "key.pem";
  // The certificate is self-signed, so the same file serves clients as their CA file. The key is
  // left unencrypted so that loading it needs no passphrase.
  auto made = process::run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
       "-keyout", key.native(), "-out", state->certificate.native()},
      state->directory / "openssl.out", std::chrono::seconds(30));
  if (!made) return made.error();
  state->context = SSL_CTX_new(TLS_server_method());
  if (state->context == nullptr ||
      SSL_CTX_use_certificate_file(state->context, state->certificate.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(state->context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::fail("TLS context set-up failed");
  }
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // writes the chosen port back into the address.
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 4) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(fmt::format("listen: {}", std::strerror(errno)));
  }
  state->port = ntohs(address.sin_port);
  return StartTlsServer(std::move(state));
}

std::uint16_t StartTlsServer::port() const {
  return state_->port;
}

const std::filesystem::path& StartTlsServer::ca_file() const {
  return state_->certificate;
}

// Replaces any earlier connection, waits up to 20 seconds for a new one and returns once the
// features have been sent over TLS. The given features appear only in that second, encrypted
// header; the first offers nothing but a required STARTTLS.
base::Result<void> StartTlsServer::accept(std::string_view features) {
  State& s = *state_;
  s.drop();
  pollfd p{s.listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return base::fail("no connection came");
  s.connection = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s.connection < 0) return base::fail(fmt::format("accept: {}", std::strerror(errno)));
  // The limits apply to each blocking socket call, including those within the handshake, so a
  // silent client leads to an error rather than a hang.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(s.connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  if (auto header = s.read_until(kClientHeaderEnd); !header) return header.error();
  if (auto sent = s.write(fmt::format(
          "{}<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
          "</starttls></stream:features>",
          kHeader));
      !sent) {
    return sent;
  }
  if (auto asked = s.read_until("<starttls"); !asked) return asked.error();
  if (auto told = s.write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"); !told) return told;
  // The read above stops right after the tag name, so the remainder of that element may still be
  // buffered. It is plain text and must not be taken for the start of the encrypted stream.
  s.pending.clear();
  s.ssl = SSL_new(s.context);
  if (s.ssl == nullptr || SSL_set_fd(s.ssl, s.connection) != 1 || SSL_accept(s.ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, and entries left in it could distort the
    // outcome of later TLS calls there.
    ERR_clear_error();
    return base::fail("TLS handshake failed");
  }
  // After the handshake the client opens the XML stream anew, so a second header is due.
  if (auto header = s.read_until(kClientHeaderEnd); !header) return header.error();
  return s.write(fmt::format("{}<stream:features>{}</stream:features>", kHeader, features));
}

base::Result<void> StartTlsServer::send(std::string_view xml) {
  return state_->write(xml);
}

base::Result<std::string> StartTlsServer::read_until(std::string_view marker) {
  return state_->read_until(marker);
}

// The result of the write is ignored because the client may already be gone. The listener stays
// open, so another accept can follow.
void StartTlsServer::close_stream() {
  (void)state_->write("</stream:stream>");
  state_->drop();
}

}  // namespace tessarin_test::proto
