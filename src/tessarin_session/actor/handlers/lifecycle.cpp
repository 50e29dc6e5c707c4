// The small handlers of the session actor: reconnecting, the fields other subsystems set or
// read, the setters of shared objects and the status.

#include "tessarin_session/actor/handlers/lifecycle.hpp"

#include <utility>

#include "tessarin_data/db.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {

// The downcast holds only while this object is the base part of an XmppActor; a Lifecycle created
// alone must not call it.
XmppActor& Lifecycle::self() {
  return static_cast<XmppActor&>(*this);
}

void Lifecycle::handle(messages::PoisonConnection m, ActorContext& ctx) {
  self().poison_connection(m.reason, ctx);
}

void Lifecycle::handle(messages::NoteConnectionHealthy, ActorContext&) {
  self().connection_healthy = true;
  self().reconnect_attempts = 0;
}

void Lifecycle::handle(messages::HydrateSelfPresence m, ActorContext&) {
  self().self_availability = m.availability;
  self().self_status = std::move(m.status);
}

void Lifecycle::handle(messages::MucBootstrapComplete m, ActorContext&) {
  // A late completion from an earlier connection must not clear the running one: with epoch 5
  // stored, a message for epoch 4 changes nothing. An empty field equals no epoch, so a repeated
  // completion does nothing either.
  if (self().muc_bootstrap_epoch == m.epoch) self().muc_bootstrap_epoch.reset();
}

bool Lifecycle::handle(messages::MamSessionStillCurrent m, ActorContext&) {
  const XmppActor& actor = self();
  // An epoch that was poisoned is no longer current even though the state may still say connected:
  // with epoch and poisoned_epoch both 7, a question about 7 gets false.
  return actor.connected() && actor.poisoned_epoch != actor.epoch && m.epoch == actor.epoch;
}

void Lifecycle::handle(messages::NoteOwnCorrectionEcho m, ActorContext&) {
  auto& ids = self().send_queues.own_echo_ids;
  // The check comes before the insert, so the set grows to 257 ids; the next call empties it and
  // leaves just its own id. This bounds the memory at the price of forgetting all older echoes at
  // once.
  if (ids.size() > 256) ids.clear();
  ids.insert(std::move(m.id));
}

void Lifecycle::handle(messages::SetSmCell m, ActorContext&) {
  XmppActor& actor = self();
  actor.sm_cell = std::move(m.cell);
  // The cell is forwarded at the moment it is set. SetRegistrySmCell only stores the channel and
  // sends nothing itself.
  if (actor.sm_registry_tx) actor.sm_registry_tx->send(actor.sm_cell);
}

void Lifecycle::handle(messages::SetRegistrySmCell m, ActorContext&) {
  self().sm_registry_tx = std::move(m.tx);
}

void Lifecycle::handle(messages::SetDataUsageActor m, ActorContext&) {
  self().data_usage = std::move(m.recorder);
  self().data_usage_http = std::move(m.http_recorder);
}

void Lifecycle::handle(messages::SetSendActor m, ActorContext&) {
  self().send_actor = std::move(m.send_actor);
}

rt::Task<messages::SessionStatus> Lifecycle::handle(messages::GetSessionStatus, ActorContext&) {
  // Read once before the first suspension, so the whole reply rests on the connection state at the
  // time of the request.
  const bool logged_in = self().connected();
  messages::SessionStatus status{.logged_in = logged_in};
  auto reading_account = tessarin_data::profiles::read_last_jid();
  status.account = (co_await std::move(reading_account)).value_or(std::string());
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!status.account.empty() && pool) {
    auto reading_avatar =
        tessarin_data::db::avatar::avatar_file_url(*pool, status.account, status.account);
    status.avatar_url = (co_await std::move(reading_avatar)).value_or(std::string());
  }
  // A connected session needs no restoring state, and without a database none can be found out;
  // the account read above is still reported in both cases.
  if (logged_in || !pool) co_return status;
  auto reading_active = tessarin_data::db::app_state::active_account(*pool);
  auto active = co_await std::move(reading_active);
  if (active && *active) {
    auto reading_logout = tessarin_data::db::app_state::is_explicit_logout(*pool);
    auto logged_out = co_await std::move(reading_logout);
    // Restoring needs an active account and a logout flag that was read and is off. A failed read
    // counts as not restoring, so the user is not told of a connection that may never come.
    status.restoring = logged_out && !*logged_out;
  }
  if (status.restoring) status.message = "Connecting...";
  co_return status;
}

}  // namespace tessarin_session::actor::handlers
