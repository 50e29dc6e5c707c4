// The end of an account: RemoveAccount stops the running session at once and deletes the
// account's login data from the device; DeleteServerAccount asks the signed-in account's server
// to delete the account and changes nothing on the device.

#include <utility>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_proto/registration.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_session/actor/handlers/services.hpp"
#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/session.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using messages::SimpleResponse;

constexpr std::string_view kRemovalLogTarget = "tessarin_session::actor::handlers";
// Ends the texts that cancelled requests receive, as in "iq cancelled: account removed".
constexpr std::string_view kRemovalReason = "account removed";

// Clears the stored state step by step and reports the outcome to the user. The two addresses have
// different uses: stream resumption state is cleared for the connected account, credentials are
// removed for the requested one. Steps already done aren't undone when a later one fails.
rt::Task<SimpleResponse> remove_login_data(std::string connected_account, std::string jid) {
  auto clearing_sm = tessarin_proto::sm::clear(std::move(connected_account));
  co_await std::move(clearing_sm);
  session::clear();
  auto clearing_profile = tessarin_data::profiles::clear_saved_profile();
  // A failure here is only logged, so that the credentials are still removed.
  if (auto cleared = co_await std::move(clearing_profile); !cleared) {
    base::log::warn(kRemovalLogTarget, "clear_saved_profile failed: {}",
                    cleared.error().to_string());
  }
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return SimpleResponse::failure("db open failed: " + pool.error().to_string());
  auto removing = tessarin_data::db::account::remove_credentials(*pool, std::move(jid));
  if (auto removed = co_await std::move(removing); !removed) {
    co_return SimpleResponse::failure("remove credentials failed: " + removed.error().to_string());
  }
  co_return SimpleResponse::ok();
}

// Takes the sender and the actor's address by value, so the task keeps its own copies while it
// waits for the answer.
rt::Task<SimpleResponse> request_server_deletion(tessarin_proto::transport::XmppSender sender,
                                                 rt::Addr<XmppActor> actor) {
  // The same id goes into the stanza and to the round trip, which needs it to match the answer to
  // this request.
  std::string id = tessarin_core::time::unique_id("remove-account");
  xmpp::Element iq = xmpp::make_iq(xmpp::IqType::Set, id);
  // No addressee is set here; the request is for the user's own account.
  iq.append(
      xmpp::Element("query", std::string(tessarin_proto::registration::kRegisterNs))
          .append(xmpp::Element("remove", std::string(tessarin_proto::registration::kRegisterNs))));
  auto round_trip =
      ops::iq_round_trip(std::move(actor), std::move(sender), std::move(id), std::move(iq));
  auto answer = co_await std::move(round_trip);
  if (!answer) {
    co_return SimpleResponse::failure("Server refused deletion: " + answer.error().to_string());
  }
  co_return SimpleResponse::ok();
}

}  // namespace

// Everything up to the last line runs without suspending, so no other message is handled between
// the steps of the teardown. Only the deletion of stored data is awaited, after the connection is
// already gone.
rt::Task<SimpleResponse> Services::handle(messages::RemoveAccount m, ActorContext&) {
  XmppActor& actor = self();
  // Read before the state below is reset, and kept for the clean-up at the end.
  std::string connected_account = actor.current_own_bare();
  // Aborted rather than asked to detach: io.lock goes with the dropped task.
  if (auto owner = std::exchange(actor.owner_task, std::nullopt)) owner->abort();
  actor.conn.sender.reset();
  jingle::clear_jingle_sessions(actor, "account_removed");
  actor.chat_states.clear();
  if (actor.send_actor) {
    actor.send_actor->clear_context.do_send(send_scheduler::ClearSendContext{});
  }
  // The state has to change before the phase is published, so that the disconnected state is what
  // gets announced.
  actor.set_state(ConnectionState{ConnectionState::Disconnected{}});
  actor.publish_phase();
  ++actor.epoch;
  // Whoever still waits for an archive query or an iq gets a failure with the reason, instead of
  // waiting for an answer that can't come any more.
  actor.conn.cancel_mam_collectors("MAM query cancelled: " + std::string(kRemovalReason));
  actor.conn.cancel_iq_waiters("iq cancelled: " + std::string(kRemovalReason));
  actor.sm_cell.reset();
  if (actor.sm_registry_tx) actor.sm_registry_tx->send(std::nullopt);
  actor.omemo.session_jids.clear();

  auto removing = remove_login_data(std::move(connected_account), std::move(m.jid));
  co_return co_await std::move(removing);
}

rt::Task<SimpleResponse> Services::handle(messages::DeleteServerAccount, ActorContext&) {
  XmppActor& actor = self();
  // Without a sender there is no stream to ask over, so the request fails at once with advice to
  // sign in.
  if (!actor.conn.sender) {
    co_return SimpleResponse::failure("Sign in to this account to delete it from the server");
  }
  auto requesting = request_server_deletion(*actor.conn.sender, *actor.self_addr);
  co_return co_await std::move(requesting);
}

}  // namespace tessarin_session::actor::handlers
