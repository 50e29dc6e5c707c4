#pragma once

// A bare client connection for checking the Prosody fixture from the outside: XML goes out and
// comes back as text, TLS is OpenSSL's. Our own XMPP library is deliberately not used here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace tessarin_test {

class RawStream {
 public:
  // A TCP connection to 127.0.0.1:port. Reads and writes give up after a generous time limit.
  static base::Result<RawStream> connect(std::uint16_t port);

  ~RawStream();
  RawStream(RawStream&& other) noexcept;
  RawStream& operator=(RawStream&&) = delete;

  // Starts TLS, trusting only `ca_file` and checking that the certificate names `host`.
  base::Result<void> start_tls(const std::filesystem::path& ca_file, const std::string& host);
  base::Result<void> send(std::string_view text);
  // Reads until `marker` has arrived; returns everything up to and including it and keeps
  // the rest for the next read.
  base::Result<std::string> read_until(std::string_view marker);

 private:
  explicit RawStream(int fd) : fd_(fd) {}
  base::Result<std::size_t> read_some(char* buffer, std::size_t size);

  int fd_ = -1;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace tessarin_test
