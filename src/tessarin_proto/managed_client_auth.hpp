#pragma once

// What the authentication step of a connection is told: the password, the user agent, the
// Bind 2 client tag and the stored fast-authentication token (XEP-0484), and the conversion of
// that token between its stored form and the library's. Part of
// tessarin_proto::managed_client.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/account.hpp"
#include "xmpp/xep/0388_sasl2.hpp"
#include "xmpp/xep/0484_fast.hpp"

namespace tessarin_proto::managed_client {

inline constexpr std::string_view kUserAgentSoftware = "Tessarin";
// The tag given to the server at binding (XEP-0386), from which it makes the resource.
inline constexpr std::string_view kClientTag = "tessarin";

using tessarin_data::db::account::StoredFastCredential;

struct AuthConfig {
  std::string password;
  // id: the account's user-agent id (a UUID, hyphenated); software "Tessarin"; no device.
  xmpp::xep::sasl2::UserAgent user_agent;
  std::string client_tag{kClientTag};
  // Offered instead of the password where the server takes it.
  std::optional<xmpp::xep::fast::Credential> fast_credential;
  // Ask for a new token when authenticating with the password.
  bool request_fast_token = true;
  // Resume stream management inline during authentication where the server offers it.
  bool inline_sm = true;
};

// The configuration for the password and the account's stored profile. Fails with "invalid
// stored FAST expiry" when the token's expiry names no calendar date, and with "invalid stored
// XMPP user-agent id: " and the reason when the id is no UUID (hyphenated, 32 hexadecimal
// digits, in braces or as a URN).
base::Result<AuthConfig> auth_config(std::string password,
                                     const tessarin_data::db::account::XmppAuthProfile& profile);

// Loads (or creates) the account's profile and builds the configuration. The account store
// hands out only a token that decrypts and has not expired, so an expired token is never
// offered: the password is used then.
rt::Task<base::Result<AuthConfig>> load_auth_config(std::string account, std::string password);

// The stored form of a credential the library reports: expiry as whole Unix seconds.
StoredFastCredential stored_fast_credential(const xmpp::xep::fast::Credential& credential);

// Stores a credential the server issued or renewed, or clears the stored one the server
// refused or invalidated.
rt::Task<base::Result<void>> persist_fast_credential_update(
    std::string account, xmpp::xep::fast::CredentialUpdate update);

}  // namespace tessarin_proto::managed_client
