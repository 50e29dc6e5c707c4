// Logins of our client against Prosody: SASL 2 with Bind 2 and a fast-authentication token
// over Direct TLS and STARTTLS, the token used for the next login, legacy SASL when SASL 2 is
// off, a refused password, a certificate that does not match, an IQ round trip.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "fixtures/prosody/suite.hpp"
#include "xmpp/xep/0199_ping.hpp"
#include "xmpp/xep/0484_fast.hpp"

namespace xmpp {
namespace {

using namespace std::chrono_literals;
using test_support::prosody_config;
using test_support::TestClient;
using ::testing::HasSubstr;
using Transport = negotiation::Transport;
using Sm = AuthNegotiation::StreamManagement;

constexpr std::string_view kPassword = "correct horse";

// The server is started once for the whole suite and shared by its tests, so a test must leave
// alice's account and password as they were.
class LoginTest : public tessarin_test::ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice"}, kPassword); }
};

// Each transport gets two logins. The first uses the password and collects a token; the second has
// a wrong password along with that token, so it can reach Online only if the token is accepted.
TEST_F(LoginTest, Sasl2WithBind2IssuesAFastTokenThatTheNextLoginUses) {
  for (Transport transport : {Transport::DirectTls, Transport::StartTls}) {
    SCOPED_TRACE(transport == Transport::DirectTls ? "Direct TLS" : "STARTTLS");
    client::Config config = prosody_config(*server_, "alice", std::string(kPassword), transport);
    // Declared outside the block because the token has to outlive the client that received it;
    // that client is closed and destroyed before the second login.
    std::optional<xep::fast::CredentialUpdate> update;
    {
      TestClient client(config);
      auto online = client.expect<stream::Online>();
      EXPECT_EQ(online.bound_jid.to_bare().str(), "alice@localhost");
      EXPECT_TRUE(online.bound_jid.is_full());
      EXPECT_FALSE(online.resumed);
      EXPECT_TRUE(online.features.sm);
      auto* sasl2 = std::get_if<AuthNegotiation::Sasl2>(&online.negotiation.authentication);
      ASSERT_NE(sasl2, nullptr);
      EXPECT_EQ(sasl2->mechanism, "SCRAM-SHA-1");
      EXPECT_FALSE(sasl2->fast_token_used);
      EXPECT_EQ(online.negotiation.binding, AuthNegotiation::Binding::Bind2);
      EXPECT_EQ(client->cells.auth->get(), online.negotiation);

      // The server answers an IQ round trip to itself.
      Element ping = xep::ping::make_ping("", Jid::parse("localhost").value());
      auto answer = client.run(client->iq.request(std::move(ping), 10s));
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(iq_type(*answer), IqType::Result);

      // Taking the update empties the cell, so the second take() has to come back with nothing.
      update = client->cells.fast->take();
      EXPECT_FALSE(client->cells.fast->take());
      client.run(client->close());
    }
    ASSERT_TRUE(update);
    auto* credential = std::get_if<xep::fast::Credential>(&*update);
    ASSERT_NE(credential, nullptr);
    // The name says that the token is hashed with SHA-256 and not tied to any TLS channel binding,
    // so it can be used on a new connection.
    EXPECT_EQ(credential->mechanism, "HT-SHA-256-NONE");
    EXPECT_GT(credential->expiry, std::chrono::system_clock::now());

    // The token stands in for the password.
    config.login.password = "not the password";
    config.login.fast_credential = *credential;
    TestClient again(config);
    auto online = again.expect<stream::Online>();
    auto* sasl2 = std::get_if<AuthNegotiation::Sasl2>(&online.negotiation.authentication);
    ASSERT_NE(sasl2, nullptr);
    EXPECT_EQ(sasl2->mechanism, "HT-SHA-256-NONE");
    EXPECT_TRUE(sasl2->fast_token_used);
    again.run(again->close());
  }
}

// A refused password shows up as a Disconnected event, and the cell with the negotiated
// authentication stays empty because no login completed.
TEST_F(LoginTest, WrongPasswordFailsWithTheServersCondition) {
  TestClient client(prosody_config(*server_, "alice", "wrong", Transport::DirectTls));
  auto ended = client.expect<stream::Disconnected>();
  EXPECT_EQ(ended.error.kind, stream::Error::Kind::Authentication);
  EXPECT_EQ(ended.error.condition, "not-authorized");
  // Just the beginning is compared, which leaves room for further text after the condition.
  EXPECT_THAT(ended.error.message(), ::testing::StartsWith("authentication error: not-authorized"));
  EXPECT_FALSE(client->cells.auth->get());
}

// The client still reaches the fixture's server; what changes is the identity it expects. An IP
// address is matched against the address entries of a certificate, so the DNS name localhost does
// not help.
TEST_F(LoginTest, CertificateThatDoesNotMatchIsRefused) {
  client::Config config =
      prosody_config(*server_, "alice", std::string(kPassword), Transport::DirectTls);
  // The server has no certificate for its address; the one it sends names localhost.
  config.login.jid = FullJid::parse("alice@127.0.0.1/phone").value();
  TestClient client(config);
  auto ended = client.expect<stream::Disconnected>();
  // The kind is Io and not Authentication because the TLS handshake fails before any credentials
  // are exchanged.
  EXPECT_EQ(ended.error.kind, stream::Error::Kind::Io);
  EXPECT_THAT(ended.error.message(),
              HasSubstr("TLS handshake with 127.0.0.1 failed: certificate refused: "
                        "IP address mismatch"));
}

// Does not use the LoginTest fixture because it needs a server of its own with SASL 2 switched
// off, and so has to register alice itself.
TEST(LegacyLoginTest, LegacySaslAndBindingWhenSasl2IsOff) {
  auto server = tessarin_test::Prosody::start({.sasl2 = false});
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(server->register_account("alice", kPassword));
  TestClient client(prosody_config(*server, "alice", std::string(kPassword), Transport::DirectTls));
  auto online = client.expect<stream::Online>();
  // The resource is compared too, while the Bind 2 test checks the bare address and merely that a
  // resource is present.
  EXPECT_EQ(online.bound_jid.str(), "alice@localhost/phone");
  auto* sasl = std::get_if<AuthNegotiation::LegacySasl>(&online.negotiation.authentication);
  ASSERT_NE(sasl, nullptr);
  EXPECT_EQ(sasl->mechanism, "SCRAM-SHA-1");
  EXPECT_EQ(online.negotiation.binding, AuthNegotiation::Binding::Legacy);
  // Without Bind 2 there is no inline enabling, so stream management is negotiated in a separate
  // step after the binding.
  EXPECT_EQ(online.negotiation.stream_management, Sm::StandaloneFresh);
  EXPECT_TRUE(online.sm_stream_id);
  // Fast-authentication tokens are handed out within SASL 2, so this login cannot have brought
  // one.
  EXPECT_FALSE(client->cells.fast->get());
  client.run(client->close());
}

}  // namespace
}  // namespace xmpp
