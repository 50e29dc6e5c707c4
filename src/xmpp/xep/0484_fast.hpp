#pragma once

// XEP-0484: Fast Authentication Streamlining Tokens (sections 3 and 4): the <fast/> inline
// feature of SASL 2 with the token mechanisms, the token request, the use of a token with its
// counter and the invalidation flag, and the <token/> the server issues inside <success/>.
// The credential the client keeps (mechanism, token, expiry) and the update the negotiation
// reports for the caller to persist are defined here as well.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::fast {

inline constexpr std::string_view kNs = "urn:xmpp:fast:0";

// <fast><mechanism>HT-SHA-256-NONE</mechanism>...</fast> among the SASL 2 inline features.
struct Feature {
  std::vector<std::string> mechanisms;
  static base::Result<Feature> parse(const Element& fast);
  bool operator==(const Feature&) const = default;
};

// <request-token mechanism='...'/>: asks for a token for this mechanism.
struct RequestToken {
  std::string mechanism;
  Element to_element() const;
};

// <fast count='...' invalidate='true'/>: the authentication uses a token. `count` grows with
// every use of the same token; `invalidate` asks the server to drop the token once used.
struct Use {
  std::uint64_t count = 0;
  bool invalidate = false;
  Element to_element() const;
};

// <token expiry='...' token='...'/>: a new token.
struct Token {
  std::string token;
  std::chrono::sys_seconds expiry;
  // Fails on a missing token or an expiry that is no XEP-0082 date-time.
  static base::Result<Token> parse(const Element& token);
  bool operator==(const Token&) const = default;
};

// A token the client keeps for later logins.
struct Credential {
  std::string mechanism;
  std::string token;
  std::chrono::sys_seconds expiry;
  bool operator==(const Credential&) const = default;
};

// What the caller persists after a negotiation: a new or renewed credential to store, or the
// removal of the stored one (the server refused or invalidated it).
struct CredentialRemoved {
  bool operator==(const CredentialRemoved&) const = default;
};
using CredentialUpdate = std::variant<Credential, CredentialRemoved>;

}  // namespace xmpp::xep::fast
