#pragma once

// PLAIN (RFC 4616): the password in the clear, for TLS-protected streams only.

#include <string>

#include "xmpp/sasl/mechanism.hpp"

namespace xmpp::sasl {

class Plain final : public Mechanism {
 public:
  Plain(std::string username, std::string password);

  std::string_view name() const override { return "PLAIN"; }
  // NUL username NUL password (no authorization identity).
  std::string initial_response() override;
  // PLAIN has no challenges.
  base::Result<std::string> respond(std::string_view challenge) override;
  base::Result<void> verify_success(std::optional<std::string_view> data) override;

 private:
  std::string username_;
  std::string password_;
};

}  // namespace xmpp::sasl
