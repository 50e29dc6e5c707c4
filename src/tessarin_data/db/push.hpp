#pragma once

// What the application remembers about push notifications between runs: per account, whether
// push is enabled on its server and whether a clean-up of it is still owed
// (`push_account_state`); per account, the domains of its push gateways (`push_gateways`); and
// how far the validation of the push token in use has come (three application-state keys).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_data/db/push_validation_state.hpp"

namespace tessarin_data::db::push {

inline constexpr std::string_view kValidationToken = "push_validation_token";
inline constexpr std::string_view kValidationState = "push_validation_state";
inline constexpr std::string_view kValidationMessage = "push_validation_message";

enum class PushAccountState {
  Disabled,         // no row, or both flags 0
  Enabled,          // enabled on the server, nothing owed
  CleanupRequired,  // push must still be disabled on the server
};

// A stored word: "awaiting_validation", "validated" and "awaiting_validation_with_error" (whole
// text, case included) give their states; every other text gives NotConfigured.
inline PushValidationState validation_state_from_str(std::string_view text) {
  return tessarin_core::enums::from_protocol<PushValidationState>(text);
}

// The SHA-256 digest of the token's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string token_fingerprint(std::string_view token);

struct ValidationStatus {
  PushValidationState state = PushValidationState::NotConfigured;
  std::string message;

  bool operator==(const ValidationStatus&) const = default;
};

rt::Task<base::Result<PushAccountState>> load_account_state(Pool pool, std::string account);
// Stores the state with the current time: cleanup_required 1 only for CleanupRequired,
// xmpp_push_enabled 1 for Enabled and CleanupRequired.
rt::Task<base::Result<void>> save_account_state(Pool pool, std::string account,
                                                PushAccountState state);
// Whether any account has a row.
rt::Task<base::Result<bool>> has_account_states(Pool pool);
// Whether any account still owes a clean-up.
rt::Task<base::Result<bool>> any_cleanup_required(Pool pool);

// The validation state recorded for this push token: NotConfigured with an empty message when
// the state belongs to another token (or none was recorded).
rt::Task<base::Result<ValidationStatus>> load_validation_state(Pool pool, std::string token);
// Sets the token fingerprint to empty, the state to "not_configured" and the message to empty,
// each on its own, stopping at the first error.
rt::Task<base::Result<void>> clear_validation_state(Pool pool);

// The account's gateway domains in ascending order.
rt::Task<base::Result<std::vector<std::string>>> load_gateways(Pool pool, std::string account);
// Replaces the account's gateway domains in one immediate transaction.
rt::Task<base::Result<void>> replace_gateways(Pool pool, std::string account,
                                              std::vector<std::string> domains);

}  // namespace tessarin_data::db::push
