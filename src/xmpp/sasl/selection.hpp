#pragma once

// Which mechanism to authenticate with, from those the server offers.
//
// With the password, strongest first: SCRAM-SHA-512-PLUS, SCRAM-SHA-256-PLUS,
// SCRAM-SHA-1-PLUS, SCRAM-SHA-512, SCRAM-SHA-256, SCRAM-SHA-1, PLAIN. A -PLUS variant is used
// only when the connection gives the binding data of a type the server accepts (tls-exporter
// before tls-server-end-point). PLAIN is among them because streams are always TLS-protected
// before authentication.
//
// With a fast-authentication token: its own mechanism, when the server offers it and the
// connection gives its binding data.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xmpp/sasl/mechanism.hpp"

namespace xmpp::sasl {

// The channel-binding types the server announces (XEP-0440), or nothing when it announces
// none; then every type is tried.
using ServerBindings = std::optional<std::vector<ChannelBinding>>;

// The password mechanism, or nullptr when the server offers none of them.
std::unique_ptr<Mechanism> choose_password_mechanism(const std::vector<std::string>& offered,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const ChannelBindingSource& bindings,
                                                     const ServerBindings& server_bindings);

// The token mechanism `mechanism`, or nullptr when the server does not offer it or its binding
// data is not available.
std::unique_ptr<Mechanism> choose_token_mechanism(const std::string& mechanism,
                                                  const std::vector<std::string>& offered,
                                                  const std::string& username,
                                                  const std::string& token,
                                                  const ChannelBindingSource& bindings,
                                                  const ServerBindings& server_bindings);

// The mechanism to request a token for: the strongest offered HT mechanism this connection can
// use (-EXPR, -ENDP, -UNIQ, -NONE); nothing when none is.
std::optional<std::string> token_request_mechanism(const std::vector<std::string>& offered,
                                                   const ChannelBindingSource& bindings,
                                                   const ServerBindings& server_bindings);

}  // namespace xmpp::sasl
