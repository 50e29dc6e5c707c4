#include "tessarin_session/actor/inbound_families.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "rt/task.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/avatars.hpp"
#include "tessarin_session/actor/occupants.hpp"
#include "tessarin_session/actor/persist_contacts.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::inbound {
namespace {

namespace families_engine = tessarin_proto::engine::inbound;
namespace families_events = tessarin_proto::events;

bool is_live_location_stop(const families_engine::LiveLocationUpdateRef& ref) {
  return std::holds_alternative<families_engine::LiveLocationUpdateRef::Stop>(ref.kind);
}

}  // namespace

bool directory_writes_under_account(const families_engine::InboundOutcome& outcome) {
  return outcome.roster_replace.has_value() || !outcome.roster_updates.empty() ||
         outcome.roster_version.has_value() || !outcome.vcard_langs.empty() ||
         !outcome.avatars.empty() || !outcome.avatar_removals.empty() ||
         !outcome.blocking_updates.empty() || !outcome.occupant_identifiers.empty() ||
         std::ranges::any_of(outcome.live_location_updates, is_live_location_stop);
}

void execute_directory_families(XmppActor& actor, const rt::Executor& executor,
                                families_engine::InboundOutcome& outcome,
                                const std::unordered_set<std::string>& connected_rooms,
                                const std::string& account) {
  const bool writable = !account.empty();
  // The roster, whole or pushed, and its version.
  if (writable &&
      (outcome.roster_replace || !outcome.roster_updates.empty() || outcome.roster_version)) {
    rt::spawn_detached(executor,
                       persist::persist_roster(account, std::move(outcome.roster_updates),
                                               std::move(outcome.roster_replace),
                                               std::move(outcome.roster_version), actor.bus));
  }
  // Contact avatars and their withdrawals.
  if (writable) {
    const bool live = actor.connection_usable() && actor.conn.sender.has_value();
    for (auto& ref : outcome.avatars) {
      rt::spawn_detached(executor, avatars::handle_avatar(account, std::move(ref), actor.bus,
                                                          actor.inbound_recipients, live));
    }
    for (auto& jid : outcome.avatar_removals) {
      rt::spawn_detached(executor,
                         avatars::handle_avatar_removal(account, std::move(jid), actor.bus));
    }
  }
  outcome.avatars.clear();
  outcome.avatar_removals.clear();
  // Live locations: a stop marks its message; every update is announced after the outcome's
  // own events.
  for (auto& ref : outcome.live_location_updates) {
    std::optional<families_events::Position> position;
    if (const auto* update =
            std::get_if<families_engine::LiveLocationUpdateRef::Update>(&ref.kind)) {
      position = families_events::Position{update->latitude, update->longitude};
    } else if (writable) {
      rt::spawn_detached(executor, persist::persist_live_location_stop(account, ref.chat_id,
                                                                       ref.session_id, ref.sender));
    }
    outcome.events.emplace_back(
        families_events::LiveLocationUpdated{.chat_id = std::move(ref.chat_id),
                                             .session_id = std::move(ref.session_id),
                                             .position = position});
  }
  outcome.live_location_updates.clear();
  if (writable && !outcome.vcard_langs.empty()) {
    rt::spawn_detached(
        executor, persist::persist_vcard_lang_updates(account, std::move(outcome.vcard_langs)));
  }
  // Room occupants: grouped, followed and stored per room; identifiers by a task of their own.
  occupants::update_occupants(
      actor.muc, executor,
      occupants::OccupantWork{
          .account = account, .bus = actor.bus, .recipients = actor.inbound_recipients},
      std::move(outcome.occupants), outcome.events, connected_rooms);
  outcome.occupants.clear();
  if (writable && !outcome.occupant_identifiers.empty()) {
    rt::spawn_detached(
        executor, occupants::persist_occupant_identifiers(
                      account, std::move(outcome.occupant_identifiers), actor.inbound_recipients));
  }
  outcome.occupant_identifiers.clear();
  if (writable) {
    for (auto& update : outcome.blocking_updates) {
      rt::spawn_detached(executor,
                         persist::apply_blocking_update(account, std::move(update), actor.bus));
    }
  }
  outcome.blocking_updates.clear();
}

}  // namespace tessarin_session::actor::inbound
