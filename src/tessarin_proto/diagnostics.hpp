#pragma once

// The running system's log of connection events per account (diagnostic_events): recorded only
// while the user allows analytics, kept for 30 days; and the import of the events the push
// helper staged while the application was suspended.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"

namespace tessarin_proto::diagnostics {

inline constexpr std::string_view kLogTarget = "tessarin_proto::diagnostics";

// Records one event now and prunes every account's events older than 30 days. Best effort:
// failures are logged, never returned; without consent nothing is written.
rt::Task<void> record_event(std::string account, std::string category, std::string event,
                            std::optional<std::string> reason);

// Copies the account's staged events into the log (category "reconnect", their own time,
// event and reason) and then deletes them; without the consent check.
rt::Task<base::Result<void>> import_staged_push_events(std::string account);

}  // namespace tessarin_proto::diagnostics
