#pragma once

// A scripted XMPP server for what a real one cannot be made to do on demand (stream limits,
// silence, stream errors at a chosen moment, answers from the wrong sender): it listens on a
// free loopback port, speaks TLS from the first byte with a certificate made for the test, and
// the test reads and writes its side of one connection at a time, blocking, as raw XML.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_test {

class FakeServer {
 public:
  // A server whose certificate names `name` (the only trust anchor a client needs is the
  // certificate itself, in ca_file()).
  static base::Result<FakeServer> start(std::string name);

  ~FakeServer();
  FakeServer(FakeServer&&) noexcept;
  FakeServer& operator=(FakeServer&&) = delete;

  std::uint16_t port() const;
  const std::filesystem::path& ca_file() const;

  // Waits for the next connection and completes the TLS handshake.
  base::Result<void> accept();
  base::Result<void> send(std::string_view xml);
  // Reads until `marker` has arrived; returns everything up to and including it and keeps the
  // rest for the next read.
  base::Result<std::string> read_until(std::string_view marker,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the client closed the connection (or sent nothing more) within `limit`.
  bool closed_within(std::chrono::milliseconds limit);
  // Drops the connection without a word, as a dying network would.
  void drop();

  // The opening of a client stream: reads the client's stream header and answers with a
  // header and `features`.
  base::Result<void> open_stream(std::string_view features);
  // A SASL 2 login with PLAIN and Bind 2, answered with success and binding `bound`. With
  // `sm_id` stream management is offered inline and enabled in the binding with that
  // resumption id. The features that follow the success are `post_features`.
  base::Result<void> login(std::string_view bound, std::string_view sm_id,
                           std::string_view post_features);

 private:
  struct State;
  explicit FakeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessarin_test
