#pragma once

// The live-location shares that the command actor runs, and their record across restarts
// (commands/live_location.cpp). The running shares are stored under "live_locations" whenever
// they change, so that shares a previous run left behind can be stopped at the next sign-in;
// the clean-up sends their stop elements and empties the record.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "rt/task.hpp"
#include "tessarin_app/commands/command_actor_fwd.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_app::commands {

// One chat's running share.
struct LiveLocationSession {
  // Unix seconds.
  std::int64_t expires_ts = 0;
  // When the last position was taken for the share (Unix seconds).
  std::int64_t last_sent_ts = 0;
  // The last position taken for the share.
  double latitude = 0.0;
  double longitude = 0.0;
  std::string session_id;
  bool is_group = false;
  // Positions come from the simulation rather than the position source.
  bool simulated = false;
};

// At most one share per chat.
using LiveLocationSessions = std::unordered_map<tessarin_core::models::ChatId, LiveLocationSession>;

// A position taken for any share.
struct LiveLocationFix {
  double latitude = 0.0;
  double longitude = 0.0;
};

// The record of the shares, in the table's order, each under its chat's JID text (an occupant's
// full JID), with the fix and `now` as its time; without a fix all three are 0.
tessarin_data::db::app_state::StoredLiveLocationState stored_live_location_state(
    const LiveLocationSessions& sessions, const std::optional<LiveLocationFix>& fix,
    std::int64_t now);

// Stores the record under "live_locations"; without a database nothing is stored, and a failed
// write is logged.
rt::Task<void> store_live_location_state(
    tessarin_data::db::app_state::StoredLiveLocationState state);

// Stops the shares recorded by an earlier run: a stop element for each whose chat is a JID, one
// after the other, then an empty record. A record that cannot be read counts as no shares.
rt::Task<void> stop_stale_live_locations(
    XmppRecipient<tessarin_session::actor::messages::SendLiveLocationStop> session);

class LiveLocation {
 public:
  // Stores the running shares and the last fix as they are now, by a task of the actor that
  // nothing waits for.
  void persist_live_location_state(CommandContext& ctx);

 private:
  CommandActor& self();
};

}  // namespace tessarin_app::commands
