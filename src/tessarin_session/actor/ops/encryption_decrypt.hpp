#pragma once

// The session's decryption of received OMEMO messages, one at a time from the decrypt worker:
// checks against what is stored, the decryption by the engine, the bookkeeping a received
// encrypted message triggers (the chat's mode follows the sender, opt-outs, device lists), the
// control payloads carried inside, and the plaintext stored and announced once. Part of
// tessarin_session::actor::ops::encryption.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_session/actor/omemo.hpp"

namespace tessarin_session::actor::ops::encryption {

inline constexpr std::string_view kDecryptLogTarget = "tessarin_session::actor::ops::encryption";
inline constexpr std::string_view kUndecryptableBody = "[OMEMO: could not decrypt]";

// The whole path for one job; failures are logged, never returned.
rt::Task<void> decrypt_inbound_message(omemo::OmemoDecryptJob job);

// The decryptor the session installs for its worker.
std::shared_ptr<omemo::InboundDecryptor> session_decryptor();

// Whether the sender's device list may be fetched again now: false when a refetch for the same
// account, version and sender was granted less than 300 s before `now` (or the clock stands
// before it).
bool claim_devicelist_refetch(std::string_view account, bool omemo2, std::string_view sender);
bool claim_devicelist_refetch(std::string_view account, bool omemo2, std::string_view sender,
                              std::int64_t now);

// One OMEMO 2 opt-out of a contact.
struct OptOutRequest {
  std::string account;
  std::string contact;
  // Unix milliseconds.
  std::int64_t received_at = 0;
  std::string reason;

  // Stores it; true when a row was written. A stored opt-out changes only for a newer one: newer
  // than its confirmation, or than its own time while unconfirmed.
  rt::Task<base::Result<bool>> record(tessarin_data::db::Pool pool) const;
};

}  // namespace tessarin_session::actor::ops::encryption
