/*
 * Keeps the command actor's state in step with events from the bus. A connection sets the account,
 * drops transfer state and loads the stored push times in the background; a disconnection resets
 * what belonged to that session and reloads the active account. Sync events open and close flags
 * in between, and the ready profile releases work that waited for it.
 */
#include "tessarin_app/commands/events.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_app/commands.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands {

namespace events = tessarin_proto::events;

// Valid only for an object that is the base part of a CommandActor.
CommandActor& EventHandling::self() {
  return static_cast<CommandActor&>(*this);
}

// Reading uses the file up: it is removed even if its text turns out not to parse, so a second
// call finds nothing. A missing file gives an empty map.
std::map<std::string, std::int64_t> take_push_received(const std::filesystem::path& file) {
  std::map<std::string, std::int64_t> jids;
  std::ifstream in(file, std::ios::binary);
  if (!in) return jids;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before the removal, because some platforms refuse to delete an open file.
  in.close();
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return jids;
  for (const auto& [jid, value] : json.items()) {
    // One value that is not an integer discards the whole map, including entries already read.
    if (!value.is_number_integer()) return {};
    jids[jid] = value.get<std::int64_t>();
  }
  return jids;
}

namespace {
rt::Task<void> load_push_received(CommandActor& actor) {
  // File work runs on the blocking pool; the actor's map is replaced only after the await.
  auto loading = rt::spawn_blocking(
      [] { return take_push_received(tessarin_core::paths::push_received_path()); });
  auto loaded = co_await std::move(loading);
  actor.push_received_jids = std::move(loaded);
}
}  // namespace

void EventHandling::session_connected(const std::string& jid, CommandContext& ctx) {
  CommandActor& actor = self();
  // "bob@x/phone" gives "bob@x"; without a slash, find returns npos and the whole string is kept.
  actor.account = jid.substr(0, jid.find('/'));
  actor.account_from_session = true;
  // A transfer actor and a kept status belong to the previous binding; the next transfer starts
  // a new actor for this one.
  if (xmpp::FullJid::parse(jid)) {
    actor.forget_transfers();
  } else {
    base::log::warn(kCommandsLogTarget, "Jingle coordinator unavailable: bound full JID missing");
  }
  ctx.spawn(load_push_received(actor));
}

void EventHandling::session_disconnected(CommandContext& ctx) {
  CommandActor& actor = self();
  actor.forget_transfers();
  actor.push_received_jids.clear();
  actor.paging.clear();
  actor.account_from_session = false;
  actor.load_active_account(ctx);
  actor.profile_ready_seen = false;
  actor.profile_ready = false;
  // Cleared by hand, or a sync cut off by the disconnection would still count as open in the next
  // session.
  actor.muc_join_sync_open = false;
  actor.mam_catchup_sync_open = false;
  actor.muc_self_ping_sync_open = false;
  actor.syncing_rooms.clear();
}

void EventHandling::handle(events::EventReceived m, CommandContext& ctx) {
  CommandActor& actor = self();
  // The reference stays valid because `m` is held by value for the whole call.
  const events::AppEvent& event = *m.event;
  if (const auto* changed = event.get_if<events::ConnectionChanged>()) {
    if (changed->connected) {
      session_connected(changed->jid, ctx);
    } else {
      session_disconnected(ctx);
    }
  } else if (const auto* started = event.get_if<events::SyncStarted>()) {
    actor.set_sync_open(started->sync_type, true);
  } else if (const auto* finished = event.get_if<events::SyncFinished>()) {
    actor.set_sync_open(finished->sync_type, false);
  } else if (const auto* syncing = event.get_if<events::MucSyncStateChanged>()) {
    if (syncing->syncing) {
      actor.syncing_rooms.insert(syncing->chat_id);
    } else {
      actor.syncing_rooms.erase(syncing->chat_id);
    }
  } else if (event.holds<events::ProfileReady>()) {
    actor.profile_ready = true;
    // Shares an earlier run left behind are stopped, unless this run already shares again.
    if (actor.live_sessions.empty() && actor.xmpp) {
      ctx.spawn(stop_stale_live_locations(actor.xmpp->send_live_location_stop));
    }
    // The centring worker holds its work until the profile is ready.
    tessarin_data::db::avatar_normalization::release_avatar_normalization();
    actor.profile_ready_seen = true;
  }
}

}  // namespace tessarin_app::commands
