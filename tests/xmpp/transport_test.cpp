// Connections to a real Prosody: Direct TLS and STARTTLS with certificate verification against
// the fixture's certificate authority, refused certificates, channel-binding data.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "xmpp/connector.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/parser.hpp"

namespace xmpp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The SHA-256 of the DER form of the first certificate in a PEM file.
std::string certificate_sha256(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  // An unreadable file or a bad PEM block gives an empty string instead of an error; the
  // comparison with a real 32-byte digest then fails in the test.
  if (in == nullptr) return {};
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (certificate == nullptr) return {};
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), hash, &length);
  X509_free(certificate);
  // The length is passed explicitly because a digest may contain zero bytes, at which a C string
  // would end.
  return std::string(reinterpret_cast<const char*>(hash), length);
}

// Leaves the stream element open, as it has to stay open for the elements that follow.
std::string stream_header(std::string_view domain) {
  return fmt::format(
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' to='{}'>",
      domain);
}

// Reads until the next top-level element and returns it (the stream header is skipped).
rt::Task<base::Result<Element>> next_element(Transport& transport, StreamParser& parser) {
  char buffer[4096];
  // An element may be spread over several reads: the parser keeps the partial state and a round
  // without a complete element just reads on. The first complete element ends the call and any
  // events behind it in the same chunk are dropped, so this suits exchanges where the server waits
  // for the client after each element.
  for (;;) {
    auto count = co_await transport.read_some(buffer);
    if (!count) co_return count.error();
    if (*count == 0) co_return base::fail("connection closed");
    for (StreamEvent& event : parser.feed(std::string_view(buffer, *count))) {
      if (auto* received = std::get_if<ElementReceived>(&event)) co_return received->element;
      if (std::holds_alternative<StreamOpened>(event)) continue;
      // Any event other than an element or the stream's opening counts as the end of the stream.
      co_return base::fail("stream ended");
    }
  }
}

// Opens a stream on the transport and returns the server's features.
rt::Task<base::Result<Element>> open_stream(Transport& transport, StreamParser& parser) {
  // A named local keeps the text alive in the coroutine's frame while the write is suspended.
  std::string header = stream_header("localhost");
  auto written = co_await transport.write(header);
  if (!written) co_return written.error();
  co_return co_await next_element(transport, parser);
}

// One server serves the whole suite, but GoogleTest builds a new fixture object for each test, so
// each test runs on an arbiter of its own.
class TransportTest : public tessarin_test::ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server(); }

  // Selects the server's port that fits the mode and adds the fixture's certificate authority to
  // the trust anchors. The domain to verify is not part of the options: the tests pass it to
  // connect() separately, so it can differ from the address contacted.
  connector::Options options(connector::Mode mode) const {
    connector::Options options;
    std::uint16_t port =
        mode == connector::Mode::DirectTls ? server_->ports().c2s_direct_tls : server_->ports().c2s;
    options.endpoint = dns::Endpoint{std::string(server_->address()), port};
    options.tls.extra_ca_file = server_->ca_file();
    return options;
  }

  // Blocks the test's thread until the coroutine has finished and hands back its result, which
  // lets a test use local variables by reference inside the task.
  template <class T>
  T run(rt::Task<T> task) {
    return rt::test_support::block_on(arbiter_.executor(), std::move(task));
  }

  rt::Arbiter arbiter_{"transport-test"};
};

TEST_F(TransportTest, DirectTlsVerifiesTheServerAndExportsChannelBindings) {
  auto options = this->options(connector::Mode::DirectTls);
  auto context = tls::Context::create(options.tls);
  ASSERT_TRUE(context) << context.error().to_string();
  // The captures live in the lambda object, a temporary that lasts until the end of this
  // statement; run() returns only when the coroutine is done, so they outlast it.
  run([&]() -> rt::Task<void> {
    auto transport =
        co_await connector::connect("localhost", connector::Mode::DirectTls, options, *context);
    // EXPECT with a separate co_return is needed here, because the ASSERT macros use a plain
    // return, which a coroutine does not allow.
    EXPECT_TRUE(transport) << transport.error().to_string();
    if (!transport) co_return;
    EXPECT_TRUE(transport->encrypted());
    // This channel binding is a hash of the server's certificate. It equals the hash of the trust
    // anchor file because the first certificate in that file is the one the server presents.
    EXPECT_EQ(transport->tls_server_end_point(), certificate_sha256(server_->ca_file()));
    auto exporter = transport->tls_exporter();
    EXPECT_TRUE(exporter && exporter->size() == 32);

    StreamParser parser;
    auto features = co_await open_stream(*transport, parser);
    EXPECT_TRUE(features) << features.error().to_string();
    if (!features) co_return;
    // The connection is already encrypted, so the server offers login mechanisms at once and no
    // STARTTLS.
    EXPECT_TRUE(features->has_child("mechanisms", ns::kSasl));
    EXPECT_FALSE(features->has_child("starttls", ns::kTls));
    transport->close();
  }());
}

TEST_F(TransportTest, StartTlsUpgradesThePlainStreamInTheMiddle) {
  auto options = this->options(connector::Mode::StartTls);
  auto context = tls::Context::create(options.tls);
  ASSERT_TRUE(context);
  run([&]() -> rt::Task<void> {
    auto transport =
        co_await connector::connect("localhost", connector::Mode::StartTls, options, *context);
    EXPECT_TRUE(transport) << transport.error().to_string();
    if (!transport) co_return;
    // Before the upgrade there is no TLS session, hence no channel-binding data of either sort.
    EXPECT_FALSE(transport->encrypted());
    EXPECT_FALSE(transport->tls_exporter());
    EXPECT_FALSE(transport->tls_server_end_point());

    StreamParser parser;
    auto features = co_await open_stream(*transport, parser);
    EXPECT_TRUE(features && features->has_child("starttls", ns::kTls));
    EXPECT_TRUE(co_await transport->write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"));
    // The answer has to be read before the handshake starts, since what follows it on the same
    // connection is TLS and no longer XML.
    auto proceed = co_await next_element(*transport, parser);
    EXPECT_TRUE(proceed && proceed->is("proceed", ns::kTls));

    auto secured = co_await transport->start_tls(*context, "localhost");
    EXPECT_TRUE(secured) << secured.error().to_string();
    EXPECT_TRUE(transport->encrypted());
    EXPECT_EQ(transport->tls_server_end_point(), certificate_sha256(server_->ca_file()));
    // The stream starts anew after the handshake with its own header, while the parser is still
    // inside the root element of the plain one; without the reset it would take the new header for
    // content of the old stream.
    parser.reset();
    // The features are asked for again because those sent before TLS no longer apply: now the
    // mechanisms are there and starttls is gone.
    features = co_await open_stream(*transport, parser);
    EXPECT_TRUE(features) << features.error().to_string();
    if (!features) co_return;
    EXPECT_TRUE(features->has_child("mechanisms", ns::kSasl));
    EXPECT_FALSE(features->has_child("starttls", ns::kTls));
  }());
}

// Each case breaks one condition: the first trusts the issuer but expects another name, the second
// expects the right name but lacks the trust anchor. Both must fail in the handshake with their
// own reason.
TEST_F(TransportTest, CertificateThatDoesNotMatchIsRefused) {
  struct Case {
    std::string domain;
    bool trust_fixture;
    std::string reason;
  };
  for (const Case& c : {
           // The server has no certificate for an address; it sends the one for localhost.
           Case{"127.0.0.1", true, "IP address mismatch"},
           Case{"localhost", false, "self-signed certificate"},
       }) {
    connector::Options options = this->options(connector::Mode::DirectTls);
    // Without the extra file the fixture's certificate has no trust anchor, so verification fails
    // even though the name matches.
    if (!c.trust_fixture) options.tls.extra_ca_file.reset();
    auto context = tls::Context::create(options.tls);
    ASSERT_TRUE(context);
    auto transport =
        run(connector::connect(c.domain, connector::Mode::DirectTls, options, *context));
    ASSERT_FALSE(transport) << c.domain;
    EXPECT_THAT(
        transport.error().to_string(),
        StartsWith(fmt::format("TLS handshake with {} failed: certificate refused: ", c.domain)));
    EXPECT_THAT(transport.error().to_string(), HasSubstr(c.reason));
  }
}

// Covers two failures outside the handshake: a TCP connection that is refused, and a trust anchor
// file that already stops the creation of the context, before any connection is tried.
TEST_F(TransportTest, ClosedPortAndMissingTrustAnchorFileFailWithTheirReasons) {
  // The port was free a moment ago and nothing is started on it, so connecting is expected to be
  // refused.
  auto ports = tessarin_test::process::free_loopback_ports(1);
  ASSERT_TRUE(ports);
  connector::Options options = this->options(connector::Mode::StartTls);
  options.endpoint->port = ports->front();
  auto context = tls::Context::create(options.tls);
  ASSERT_TRUE(context);
  auto transport =
      run(connector::connect("localhost", connector::Mode::StartTls, options, *context));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().to_string(),
            fmt::format("cannot reach localhost: connecting to 127.0.0.1:{} failed: "
                        "Connection refused",
                        ports->front()));

  // The options are reused with a path in the server's directory at which no file is expected; the
  // check covers the start of the message and leaves the path and reason open.
  options.tls.extra_ca_file = server_->directory() / "missing.pem";
  auto missing = tls::Context::create(options.tls);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), StartsWith("cannot load trust anchors from "));
}

}  // namespace
}  // namespace xmpp
