#pragma once

// HTTP requests of the application (media downloads, uploads, later tiles): libcurl easy
// requests run on the blocking pool, so that no event loop waits on the network. Only http and
// https are spoken, also after redirects. The body of a GET is handed to a sink piece by piece
// as it arrives, on the blocking worker, so that nothing needs to hold a whole body. A PUT
// sends a body held in memory and follows no redirect.
//
//   auto client = http::Client::build({.timeout = 300s});
//   auto got = co_await client->get(url, [&](std::span<const std::uint8_t> piece) {
//     return write(piece);
//   });

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_data::http {

struct ClientOptions {
  // The limit on a whole request, redirects and body included.
  std::chrono::seconds timeout{300};
};

// Takes each piece of a body as it arrives; an error ends the request.
using BodySink = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

// Request headers, (name, value), sent in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a GET ended without its whole body.
struct GetError {
  enum class Stage {
    // No answer, an error status, a refused scheme.
    Request,
    // The answer broke off while its body was read.
    Body,
    // The sink refused a piece.
    Sink,
  };
  Stage stage = Stage::Request;
  base::Error error;
};

class Client {
 public:
  // Fails when libcurl cannot make a request handle.
  static base::Result<Client> build(ClientOptions options = {});

  // GET `url`, following redirects; the body goes to `sink`. An HTTP status of 400 or more is a
  // Request error "HTTP status N".
  rt::Task<std::expected<void, GetError>> get(std::string url, BodySink sink) const;

  // PUT `body` to `url` with the headers, its length as the Content-Length. Only a final 2xx
  // status succeeds; any other (a redirect included, which is not followed) fails with "HTTP
  // status N". A header whose name or value holds a CR or LF is refused before anything is
  // sent, so no header can smuggle in another. The response body is not read.
  rt::Task<base::Result<void>> put(std::string url, Headers headers,
                                   std::vector<std::uint8_t> body) const;

 private:
  explicit Client(ClientOptions options) : options_(options) {}
  ClientOptions options_;
};

// A certificate (PEM file) trusted besides the system's, for servers that tests start; empty
// (the default) in normal use. Process-wide; set before requests start.
void set_extra_trust_anchor(std::filesystem::path pem_file);

}  // namespace tessarin_data::http
