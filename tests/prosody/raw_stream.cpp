/*
 * Carries XML text over one blocking loopback connection, first in plain text and, once start_tls
 * has run, through OpenSSL. send and read_some choose the path by whether ssl_ is set, so callers
 * use the same calls before and after the upgrade. read_until collects what read_some delivers in
 * pending_ and hands it out up to a marker. Failures come back as results with the system's or
 * OpenSSL's reason.
 */
#include "raw_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tessarin_test {
namespace {

// Applies to each single socket read or write, not to a whole read_until, which may take longer if
// data keeps trickling in.
constexpr int kIoLimitSeconds = 20;

// Reports the oldest queued error and then empties the queue, so that leftovers do not turn up in
// a later message.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

}  // namespace

base::Result<RawStream> RawStream::connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  // From here on the stream owns the descriptor, so the early return below closes it.
  RawStream stream(fd);
  const timeval limit{.tv_sec = kIoLimitSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::fail(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
  return stream;
}

RawStream::~RawStream() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 and null pointers, so its destructor releases nothing.
RawStream::RawStream(RawStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      context_(std::exchange(other.context_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      pending_(std::move(other.pending_)) {}

base::Result<void> RawStream::start_tls(const std::filesystem::path& ca_file,
                                        const std::string& host) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) return base::fail(openssl_error("SSL_CTX_new"));
  if (SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) != 1)
    return base::fail(openssl_error("load the trust anchor"));
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  // The host name is set twice for two purposes: once to tell the server which name is wanted,
  // once to have the certificate checked against it. Both must happen before the handshake.
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 ||
      SSL_set1_host(ssl_, host.c_str()) != 1) {
    return base::fail(openssl_error("set up TLS"));
  }
  if (SSL_connect(ssl_) != 1) {
    const long verify = SSL_get_verify_result(ssl_);
    return base::fail(fmt::format("{} (certificate check: {})", openssl_error("TLS handshake"),
                                  X509_verify_cert_error_string(verify)));
  }
  return base::ok();
}

base::Result<void> RawStream::send(std::string_view text) {
  while (!text.empty()) {
    long sent;
    if (ssl_) {
      sent = SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
      if (sent <= 0) return base::fail(openssl_error("TLS write"));
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test binary.
      sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent < 0) return base::fail(fmt::format("send: {}", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return base::ok();
}

base::Result<std::size_t> RawStream::read_some(char* buffer, std::size_t size) {
  long got;
  if (ssl_) {
    got = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (got <= 0) return base::fail(openssl_error("TLS read"));
  } else {
    got = ::recv(fd_, buffer, size, 0);
    if (got < 0) return base::fail(fmt::format("receive: {}", std::strerror(errno)));
    if (got == 0) return base::fail("the server closed the connection");
  }
  return static_cast<std::size_t>(got);
}

base::Result<std::string> RawStream::read_until(std::string_view marker) {
  std::size_t found;
  // The buffer is searched before anything is read, so text left from the last call may be enough.
  // Searching all of it also finds a marker split between two reads.
  while ((found = pending_.find(marker)) == std::string::npos) {
    char buffer[16384];
    auto got = read_some(buffer, sizeof buffer);
    if (!got) {
      return std::move(got.error())
          .context(fmt::format("wait for {:?}; received so far: {}", marker, pending_));
    }
    pending_.append(buffer, *got);
  }
  const std::size_t end = found + marker.size();
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end);
  return head;
}

}  // namespace tessarin_test
