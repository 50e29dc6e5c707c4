#pragma once

// The HT mechanisms of fast authentication (XEP-0484 section 4, after the HT SASL mechanism
// family): HT-SHA-256-NONE without channel binding, -ENDP (tls-server-end-point), -UNIQ
// (tls-unique) and -EXPR (tls-exporter). The client proves that it holds the token with
// HMAC-SHA-256(token, "Initiator" + binding data); the server proves it with
// HMAC-SHA-256(token, "Responder" + binding data) in the success data, which must match.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/sasl/mechanism.hpp"

namespace xmpp::sasl {

// The channel binding of an HT mechanism by name: nothing inside for -NONE; nothing at all
// for a name that is no HT-SHA-256 mechanism.
std::optional<std::optional<ChannelBinding>> hashed_token_binding(std::string_view mechanism);

class HashedToken final : public Mechanism {
 public:
  // `binding_data` is the data of the mechanism's binding type ("" for -NONE).
  HashedToken(std::string mechanism, std::string username, std::string token,
              std::string binding_data);

  std::string_view name() const override { return mechanism_; }
  // username NUL HMAC(token, "Initiator" + binding data).
  std::string initial_response() override;
  // HT has no challenges.
  base::Result<std::string> respond(std::string_view challenge) override;
  // The data must be HMAC(token, "Responder" + binding data).
  base::Result<void> verify_success(std::optional<std::string_view> data) override;

 private:
  std::string mechanism_;
  std::string username_;
  std::string token_;
  std::string binding_data_;
};

}  // namespace xmpp::sasl
