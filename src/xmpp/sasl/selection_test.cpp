/*
 * Checks the choice of mechanism against simulated connections that yield binding data for chosen
 * types only. Password choices are table-driven: each row gives the offer, the connection and the
 * server's accepted types, and the test compares the chosen name and the start of its first
 * message. Token choices are checked one condition at a time, followed by the search for a
 * mechanism to request a token for. No server is involved, since the selection depends on its
 * arguments alone.
 */
#include "xmpp/sasl/selection.hpp"

#include <gtest/gtest.h>

namespace {
namespace selection_test {

using namespace xmpp::sasl;

// A connection that gives the binding data of the listed types.
ChannelBindingSource connection(std::vector<ChannelBinding> types) {
  // Captures the list by copy, because the returned function outlives the parameter.
  return [types](ChannelBinding type) -> std::optional<std::string> {
    for (auto t : types) {
      if (t == type) return std::string(binding_name(type)) + "-data";
    }
    // An empty result stands for a connection that cannot supply this type.
    return std::nullopt;
  };
}

// Listed from weakest to strongest, so code that simply took the server's first usable entry would
// pick PLAIN and fail the test.
const std::vector<std::string> kAll = {
    "PLAIN",         "SCRAM-SHA-1",       "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS",
    "SCRAM-SHA-512", "SCRAM-SHA-512-PLUS"};

// The row offering SCRAM-SHA-256 and SCRAM-SHA-1-PLUS shows the priority: with binding data
// available, the bound variant wins over the stronger hash.
TEST(MechanismChoice, PrefersBindingThenTheStrongestHash) {
  const auto exporter = connection({ChannelBinding::TlsExporter});
  const auto none = connection({});
  struct Case {
    std::vector<std::string> offered;
    ChannelBindingSource bindings;
    ServerBindings server_bindings;
    const char* expected;  // nullptr: none
    // Tells apart what the name cannot: which binding type was used, and whether an unbound client
    // sent "n" or "y". An empty prefix matches any message, so the PLAIN row checks the name
    // alone.
    const char* first_message_prefix;
  } cases[] = {
      {kAll, exporter, std::nullopt, "SCRAM-SHA-512-PLUS", "p=tls-exporter,,"},
      {kAll, none, std::nullopt, "SCRAM-SHA-512", "n,,"},
      {kAll, nullptr, std::nullopt, "SCRAM-SHA-512", "n,,"},
      {{"SCRAM-SHA-256", "SCRAM-SHA-1-PLUS"},
       exporter,
       std::nullopt,
       "SCRAM-SHA-1-PLUS",
       "p=tls-exporter,,"},
      // The server takes only tls-server-end-point, which the connection also gives.
      {kAll, connection({ChannelBinding::TlsExporter, ChannelBinding::TlsServerEndPoint}),
       ServerBindings{{ChannelBinding::TlsServerEndPoint}}, "SCRAM-SHA-512-PLUS",
       "p=tls-server-end-point,,"},
      // The server takes only tls-unique: no -PLUS, and no "y" since it offers -PLUS.
      {kAll, exporter, ServerBindings{{ChannelBinding::TlsUnique}}, "SCRAM-SHA-512", "n,,"},
      // The client could bind, the server offers no -PLUS: "y".
      {{"SCRAM-SHA-1", "PLAIN"}, exporter, std::nullopt, "SCRAM-SHA-1", "y,,"},
      {{"PLAIN", "DIGEST-MD5"}, exporter, std::nullopt, "PLAIN", ""},
      {{"DIGEST-MD5", "EXTERNAL"}, exporter, std::nullopt, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A null `expected` cannot be used as trace text, hence the substitute.
    SCOPED_TRACE(c.expected ? c.expected : "none");
    auto mechanism =
        choose_password_mechanism(c.offered, "juliet", "secret", c.bindings, c.server_bindings);
    if (!c.expected) {
      EXPECT_EQ(mechanism, nullptr);
      continue;
    }
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(mechanism, nullptr);
    EXPECT_EQ(mechanism->name(), c.expected);
    EXPECT_TRUE(mechanism->initial_response().starts_with(c.first_message_prefix));
  }
}

TEST(MechanismChoice, UsesATokenOnlyWhereItCanBeProved) {
  // NONE comes first here although EXPR is expected further down, so the result must come from the
  // client's preference and not from the server's order.
  const std::vector<std::string> offered = {"HT-SHA-256-NONE", "HT-SHA-256-EXPR",
                                            "HT-SHA-256-ENDP"};
  const auto exporter = connection({ChannelBinding::TlsExporter});
  EXPECT_NE(choose_token_mechanism("HT-SHA-256-EXPR", offered, "u", "t", exporter, std::nullopt),
            nullptr);
  // Not offered, binding not available, not accepted by the server, not an HT mechanism.
  EXPECT_EQ(choose_token_mechanism("HT-SHA-256-UNIQ", offered, "u", "t", exporter, std::nullopt),
            nullptr);
  // The server offers this mechanism, but it needs tls-server-end-point data and the connection
  // has only tls-exporter.
  EXPECT_EQ(choose_token_mechanism("HT-SHA-256-ENDP", offered, "u", "t", exporter, std::nullopt),
            nullptr);
  // Here the connection has the data, but the server's list leaves out its type.
  EXPECT_EQ(choose_token_mechanism("HT-SHA-256-EXPR", offered, "u", "t", exporter,
                                   ServerBindings{{ChannelBinding::TlsServerEndPoint}}),
            nullptr);
  // The name is offered, so the refusal comes from its not being a hashed-token mechanism.
  EXPECT_EQ(
      choose_token_mechanism("SCRAM-SHA-1", {"SCRAM-SHA-1"}, "u", "t", exporter, std::nullopt),
      nullptr);

  EXPECT_EQ(token_request_mechanism(offered, exporter, std::nullopt), "HT-SHA-256-EXPR");
  // EXPR is offered but cannot be bound on this connection, so the search moves on to ENDP.
  EXPECT_EQ(token_request_mechanism(offered, connection({ChannelBinding::TlsServerEndPoint}),
                                    std::nullopt),
            "HT-SHA-256-ENDP");
  // Without any source only NONE remains, as it needs no binding data.
  EXPECT_EQ(token_request_mechanism(offered, nullptr, std::nullopt), "HT-SHA-256-NONE");
  // With NONE not on offer either, the result is empty rather than a mechanism that could not be
  // used.
  EXPECT_EQ(token_request_mechanism({"HT-SHA-256-EXPR"}, nullptr, std::nullopt), std::nullopt);
}

}  // namespace selection_test
}  // namespace
