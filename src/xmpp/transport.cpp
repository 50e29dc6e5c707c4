/*
 * Carries bytes over a TCP connection that can be turned into a TLS one in place. connect() tries
 * the given addresses in turn and wraps the first socket that connects in an Impl; start_tls()
 * moves that socket into a TLS stream, and reading, writing and closing then work on whichever of
 * the two is present. Network errors come back as result texts, while a cancelled operation goes
 * through rethrow_if_cancelled before its error code is looked at.
 */
#include "xmpp/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "rt/cancel.hpp"
#include "rt/time.hpp"

namespace xmpp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTransportLogTarget = "xmpp::transport";

// Completion with the error as a value; cancellation still unwinds the coroutine.
auto as_result(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

rt::Task<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, as_result(ec));
  // A cancelled connect also completes with an error code, so this has to come before the code is
  // returned, or cancellation would look like a failed address and the next one would be tried.
  co_await rt::rethrow_if_cancelled(ec);
  co_return ec;
}

}  // namespace

struct Transport::Impl {
  Impl(tcp::socket socket, std::string peer) : plain(std::move(socket)), peer(std::move(peer)) {}

  // Relies on one of the two members being set: start_tls() fills `tls` before it empties `plain`.
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // Before TLS the socket itself, after it the TLS stream that took the socket over.
  std::optional<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  std::string peer;
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr can only destroy Impl where that type is
// complete. A moved-from Transport has a null impl_, so it may only be destroyed or assigned to.
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

rt::Task<base::Result<Transport>> Transport::connect(std::vector<std::string> addresses,
                                                     std::uint16_t port, rt::Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  // Stands as the error when `addresses` is empty; otherwise each failed attempt overwrites it,
  // and the caller gets the reason of the last one.
  std::string failure = "no address to connect to";
  for (const std::string& text : addresses) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
      failure = "invalid address " + text;
      continue;
    }
    tcp::endpoint endpoint(address, port);
    // The brackets keep the port apart from the colons of an IPv6 address: "::1" with port 5222
    // becomes "[::1]:5222".
    std::string peer = endpoint.address().is_v6() ? fmt::format("[{}]:{}", text, port)
                                                  : fmt::format("{}:{}", text, port);
    // Made anew for each attempt, and declared here because connect_socket() only borrows it by
    // reference.
    tcp::socket socket(executor);
    auto attempt = co_await rt::timeout(connect_socket(socket, endpoint), limit);
    // Two layers: an empty `attempt` means the limit ran out, a filled one holds the error code,
    // which tests true on failure.
    if (!attempt) {
      failure = fmt::format("connecting to {} timed out", peer);
    } else if (*attempt) {
      failure = fmt::format("connecting to {} failed: {}", peer, attempt->message());
    } else {
      // Lets small writes leave without waiting for earlier ones to be acknowledged. With `ec`
      // passed a refusal does not throw, and the connection is used without the option.
      socket.set_option(tcp::no_delay(true), ec);
      base::log::debug(kTransportLogTarget, "connected to {}", peer);
      co_return Transport(std::make_unique<Impl>(std::move(socket), std::move(peer)));
    }
    base::log::debug(kTransportLogTarget, "{}", failure);
  }
  co_return base::fail(failure);
}

rt::Task<base::Result<void>> Transport::start_tls(const tls::Context& context,
                                                  std::string server_name,
                                                  std::optional<std::string> alpn) {
  Impl& impl = *impl_;
  // `plain` is empty after the first call, so a second one would move from nothing. This also
  // holds after a failed handshake: `tls` stays set, and another try needs a new connection.
  if (impl.tls) co_return base::fail("TLS already started");
  // The stream makes its session from the context, which the session keeps referenced.
  SSL_CTX_up_ref(context.native());
  // This wrapper takes over one reference and frees it when the coroutine ends. The reference
  // added above pays for that, so the caller's context stays valid.
  asio::ssl::context asio_context(context.native());
  impl.tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*impl.plain), asio_context);
  // Moving the socket out leaves the optional filled with a moved-from socket, so it is emptied
  // explicitly.
  impl.plain.reset();
  SSL* ssl = impl.tls->native_handle();
  // Has to precede the handshake, whose first message already carries the server name and the ALPN
  // offer.
  if (auto prepared = tls::prepare_session(ssl, server_name, alpn); !prepared) {
    co_return prepared.error();
  }
  boost::system::error_code ec;
  co_await impl.tls->async_handshake(asio::ssl::stream_base::client, as_result(ec));
  co_await rt::rethrow_if_cancelled(ec);
  if (ec) {
    co_return base::fail(fmt::format("TLS handshake with {} failed: {}", server_name,
                                     tls::handshake_failure(ssl, ec.message())));
  }
  base::log::debug(kTransportLogTarget, "TLS with {} ({}): {}", server_name, impl.peer,
                   tls::describe(ssl));
  co_return base::ok();
}

bool Transport::encrypted() const {
  return impl_->tls != nullptr;
}

rt::Task<base::Result<std::size_t>> Transport::read_some(std::span<char> buffer) {
  Impl& impl = *impl_;
  boost::system::error_code ec;
  auto target = asio::buffer(buffer.data(), buffer.size());
  std::size_t count = 0;
  if (impl.tls) {
    count = co_await impl.tls->async_read_some(target, as_result(ec));
  } else {
    count = co_await impl.plain->async_read_some(target, as_result(ec));
  }
  co_await rt::rethrow_if_cancelled(ec);
  // The first code is an orderly end, the second a TLS connection cut without close_notify. An
  // empty buffer would also give 0, so callers must pass room for at least one byte.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  if (ec) co_return base::fail("read failed: " + ec.message());
  co_return count;
}

rt::Task<base::Result<void>> Transport::write(std::string_view bytes) {
  Impl& impl = *impl_;
  boost::system::error_code ec;
  auto source = asio::buffer(bytes.data(), bytes.size());
  if (impl.tls) {
    // async_write sends in several steps until all bytes are out, so a second write started
    // meanwhile could mix its bytes in between.
    co_await asio::async_write(*impl.tls, source, as_result(ec));
  } else {
    co_await asio::async_write(*impl.plain, source, as_result(ec));
  }
  co_await rt::rethrow_if_cancelled(ec);
  if (ec) co_return base::fail("write failed: " + ec.message());
  co_return base::ok();
}

void Transport::close() {
  // Taking the error code keeps both calls from throwing on a socket that is already disconnected
  // or closed, which lets a destructor call close().
  boost::system::error_code ignored;
  tcp::socket& socket = impl_->socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::optional<std::string> Transport::tls_exporter() const {
  if (!impl_->tls) return std::nullopt;
  return tls::tls_exporter(impl_->tls->native_handle());
}

std::optional<std::string> Transport::tls_server_end_point() const {
  if (!impl_->tls) return std::nullopt;
  return tls::tls_server_end_point(impl_->tls->native_handle());
}

const std::string& Transport::peer() const {
  return impl_->peer;
}

}  // namespace xmpp
