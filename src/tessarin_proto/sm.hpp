#pragma once

// What it takes to resume an XMPP stream with stream management (XEP-0198) after the
// connection owner task let it go, as the owner task stores, loads and clears it (the row of
// sm_state, shared with the push helper program; tessarin_data::db::sm holds the guarded
// write). Every operation opens the database itself and logs its own failures under
// "tessarin_proto::sm": callers get no state, or nothing stored, instead of an error.
//
// The per-installation facts kept beside it, in sm/: the bound resource (sm/resource.hpp) and
// the push settings the helper program reads, the group-chat push filter
// (sm/push_groupchat_filter.hpp) and the push gateways (sm/push_gateways.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/executor.hpp"
#include "tessarin_data/db/sm.hpp"
#include "xmpp/sm.hpp"

namespace tessarin_proto::sm {

inline constexpr std::string_view kLogTarget = "tessarin_proto::sm";

// An account's stored stream-management state: the sm_state row without its account.
using SmState = tessarin_data::db::sm::SmState;

// The stored state, or none (no row, or the database failed).
rt::Task<std::optional<SmState>> load_raw(std::string account);
// The stored state while the server may still resume it: none once it is older than the
// server's maximum resumption time (the row stays).
rt::Task<std::optional<SmState>> load_resumable(std::string account);
// Stores the state unless it would lower the inbound count of the same session.
rt::Task<void> store(std::string account, SmState state);
// Deletes the account's row.
rt::Task<void> clear(std::string account);

}  // namespace tessarin_proto::sm
