/*
 * Turns the running shares into a storable record, writes it from a spawned task, and works
 * through it again in a later run. When writing, the snapshot is complete before the task starts,
 * so the task never reads the actor's table. When cleaning up, the record is read, the stops are
 * sent one by one, and only then is an empty record written over it. Both tasks end early when the
 * database does not open.
 */
#include "tessarin_app/commands/live_location.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_app/commands/handlers_chat.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_app::commands {
namespace live_app_state = tessarin_data::db::app_state;

live_app_state::StoredLiveLocationState stored_live_location_state(
    const LiveLocationSessions& sessions, const std::optional<LiveLocationFix>& fix,
    std::int64_t now) {
  live_app_state::StoredLiveLocationState state;
  state.sessions.reserve(sessions.size());
  for (const auto& [chat, session] : sessions) {
    state.sessions.push_back(live_app_state::StoredLiveLocation{.chat_id = chat.str(),
                                                                .is_group = session.is_group,
                                                                .session_id = session.session_id,
                                                                .expires_ts = session.expires_ts});
  }
  // The time is stored only together with a position: without a fix, a `now` of 1234 still leaves
  // fix_recorded_ts at 0.
  if (fix) {
    state.latitude = fix->latitude;
    state.longitude = fix->longitude;
    state.fix_recorded_ts = now;
  }
  return state;
}

// Takes the state by value so that the coroutine owns it while suspended; a reference could dangle
// once the spawning call has returned.
rt::Task<void> store_live_location_state(live_app_state::StoredLiveLocationState state) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto storing = live_app_state::set_live_location_state(*pool, state);
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(kHandlersChatLogTarget, "live location state persist failed: {}",
                    stored.error().to_string());
  }
}

rt::Task<void> stop_stale_live_locations(
    XmppRecipient<tessarin_session::actor::messages::SendLiveLocationStop> session) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto reading = live_app_state::get(*pool, std::string(live_app_state::kLiveLocations));
  auto stored = co_await std::move(reading);
  // Stays empty when the read fails, no value is stored or the JSON does not parse, so the loop
  // below then has nothing to do.
  live_app_state::StoredLiveLocationState state;
  if (stored && *stored) {
    state = live_app_state::live_location_state_from_json(**stored).value_or(state);
  }
  for (const live_app_state::StoredLiveLocation& share : state.sessions) {
    auto chat = tessarin_core::models::ChatId::from_str(share.chat_id);
    if (!chat || !session) continue;
    auto stopping = session->send(tessarin_session::actor::messages::SendLiveLocationStop{
        .chat = std::move(*chat), .session_id = share.session_id, .is_group = share.is_group});
    (void)co_await std::move(stopping);
  }
  base::log::info(kHandlersChatLogTarget,
                  "live location: stopped {} session(s) left over from a previous run",
                  state.sessions.size());
  // Written after the stops, so that a run ending midway leaves the entries in place. The empty
  // state also resets the position and its time.
  auto clearing = live_app_state::set_live_location_state(*pool, {});
  auto cleared = co_await std::move(clearing);
  if (!cleared) {
    base::log::warn(kHandlersChatLogTarget, "live location state clear failed: {}",
                    cleared.error().to_string());
  }
}

CommandActor& LiveLocation::self() {
  return static_cast<CommandActor&>(*this);
}

void LiveLocation::persist_live_location_state(CommandContext& ctx) {
  const CommandActor& a = self();
  // Table, fix and time are read here, on the actor's side; shares that change later need another
  // call to be stored.
  ctx.spawn(store_live_location_state(stored_live_location_state(a.live_sessions, a.last_live_fix,
                                                                 tessarin_core::time::now_unix())));
}

}  // namespace tessarin_app::commands
