/*
 * Holds the command actor's own part: its start, the reading of the last used account, and the
 * flags that tell whether a session is still settling. The handlers come from its base classes and
 * share these fields.
 */
#include "tessarin_app/commands.hpp"

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_data/profiles.hpp"

namespace tessarin_app::commands {

CommandActor::CommandActor(rt::Addr<tessarin_proto::events::EventBus> bus,
                           rt::watch::Receiver<tessarin_core::connection::ConnectionState> states)
    : event_bus(std::move(bus)),
      connection_state(std::move(states)),
      wifi_blocked(tessarin_core::settings::wifi_only()) {}

void CommandActor::started(Context& ctx) {
  load_active_account(ctx);
}

namespace {
rt::Task<void> load_active_account_task(CommandActor& actor) {
  auto read = co_await tessarin_data::profiles::read_last_jid();
  // Checked after the wait, not before: a session may connect during the read, and its account
  // must not be overwritten by the stored one.
  if (actor.account_from_session) co_return;
  actor.account = read ? std::move(*read) : std::string();
}
}  // namespace

void CommandActor::load_active_account(Context& ctx) {
  ctx.spawn(load_active_account_task(*this));
}

void CommandActor::set_sync_open(tessarin_proto::events::SyncType type, bool open) {
  using tessarin_proto::events::SyncType;
  switch (type) {
    case SyncType::MamCatchup:
      mam_catchup_sync_open = open;
      break;
    case SyncType::MucJoin:
      muc_join_sync_open = open;
      break;
    case SyncType::MucSelfPing:
      muc_self_ping_sync_open = open;
      break;
    default:
      break;
  }
}

// One open item is enough: with the profile ready and all flags clear, a single room in
// `syncing_rooms` still gives true.
bool CommandActor::settling() const {
  return !profile_ready || muc_join_sync_open || mam_catchup_sync_open || muc_self_ping_sync_open ||
         !syncing_rooms.empty();
}

}  // namespace tessarin_app::commands
