#pragma once

// The accounts the user signed in with, their stored passwords and their fast-authentication
// profiles (tables `accounts`, `credentials` and `xmpp_auth_profiles`). The push helper
// program reads and writes the profiles too. Secrets are stored encrypted (account_cipher.hpp)
// and never logged.
//
// `accounts` and `credentials` are keyed by the JID text as given; a profile by the bare JID
// (the text before the first "/"), so that a full JID and its bare JID share it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/account_cipher.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::account {

inline constexpr std::string_view kLogTarget = "tessarin_data::db::account";

// A fast-authentication token that may be offered to the server: decrypted and not expired.
struct StoredFastCredential {
  std::string mechanism;
  std::string token;
  // Unix seconds.
  std::int64_t expires_at = 0;

  bool operator==(const StoredFastCredential&) const = default;
};

struct XmppAuthProfile {
  // A version-4 UUID, lower-case, 36 characters; never changes for an account.
  std::string user_agent_id;
  std::optional<StoredFastCredential> credential;
};

// Every `accounts` JID in ascending byte order.
rt::Task<base::Result<std::vector<std::string>>> list_accounts(Pool pool);

// Stores the account and its password after a successful sign-in, in one immediate
// transaction: the account row (autoconnect 1) and the encrypted password; when the password
// differs from the stored one, the account's fast-authentication token is cleared. A stored
// password that cannot be decrypted counts as different: it is overwritten and the event
// logged.
rt::Task<base::Result<void>> save_credentials(Pool pool, std::string jid, std::string password);

// The account's decrypted password; none without a stored one. Fails with "decrypt stored
// password" over the cipher's error.
rt::Task<base::Result<std::optional<std::string>>> load_password(Pool pool, std::string jid);

// Deletes the profile, the credentials and the account row, in this order, each on its own;
// the first failure ends it.
rt::Task<base::Result<void>> remove_credentials(Pool pool, std::string jid);

// The account's profile, created with a new user-agent id when missing (when another writer
// creates it at the same time, its id wins). The stored token comes decrypted, and only while
// it has not expired; an expired or undecryptable token is left out (and logged), so callers
// never offer either to a server.
rt::Task<base::Result<XmppAuthProfile>> load_or_create_xmpp_auth_profile(Pool pool,
                                                                         std::string account);

// Stores a token the server granted (encrypted), creating the profile when missing; an
// existing profile keeps its user-agent id.
rt::Task<base::Result<void>> store_fast_credential(Pool pool, std::string account,
                                                   std::string mechanism, std::string token,
                                                   std::int64_t expires_at);

// Removes the account's token; its user-agent id stays. A missing profile is no error.
rt::Task<base::Result<void>> clear_fast_credential(Pool pool, std::string account);

// A new random version-4 UUID in lower-case hexadecimal with hyphens.
std::string new_user_agent_id();

}  // namespace tessarin_data::db::account
