#pragma once

// A scripted server for the answers Prosody cannot be made to give (a form without enterable
// fields, a legacy form, stanzas of no interest before an answer, odd answer types, a closed
// stream): it listens on a free loopback port, takes one connection at a time, runs the plain
// stream up to STARTTLS itself (certificate for "localhost", made for the test), and then the
// test reads and writes its side as raw XML, blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_test::proto {

class StartTlsServer {
 public:
  static base::Result<StartTlsServer> start();

  ~StartTlsServer();
  StartTlsServer(StartTlsServer&&) noexcept;
  StartTlsServer& operator=(StartTlsServer&&) = delete;

  std::uint16_t port() const;
  // The certificate, the only trust anchor a client needs.
  const std::filesystem::path& ca_file() const;

  // Waits for a connection, answers its stream header with <starttls/> offered, takes
  // <starttls/>, proceeds, completes the TLS handshake, and answers the new stream header with
  // `features`.
  base::Result<void> accept(std::string_view features);
  base::Result<void> send(std::string_view xml);
  // Reads until `marker` has arrived; returns everything up to and including it.
  base::Result<std::string> read_until(std::string_view marker);
  // Closes the connection after the closing stream tag.
  void close_stream();

 private:
  struct State;
  explicit StartTlsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessarin_test::proto
