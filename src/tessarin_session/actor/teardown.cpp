// The end of a session's work: clear_session_work (a new epoch, the old one's work cancelled,
// the connection kept) and clear_session_runtime (the connection too).

#include <utility>

#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/muc_autojoin.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor {

// The two raised counters serve different readers: epoch is compared on the actor's thread, while
// session_generation is shared with the catch-up worker.
void XmppActor::clear_session_work(std::string_view reason) {
  jingle::clear_jingle_sessions(*this, reason);
  if (resume_replay) resume_replay->disarm();
  resume_replay.reset();
  // A poisoned_epoch that named the old epoch stops matching here: with both at 4, epoch becomes 5
  // and connection_usable() no longer fails on that test.
  ++epoch;
  session_generation->fetch_add(1);
  session_tasks.abort_all();
  conn.cancel_mam_collectors("MAM query cancelled: " + std::string(reason));
  conn.cancel_iq_waiters("iq cancelled: " + std::string(reason));
  finish_muc_autojoin_sync(*this);
  muc = MucRuntime{};
  chat_states = ChatStateTracker{};
  omemo.session_jids.clear();
}

std::pair<std::optional<rt::AbortHandle>, std::optional<rt::Notify>>
XmppActor::clear_session_runtime() {
  // The handles are moved out, not aborted, and both fields are left empty.
  auto taken =
      std::pair(std::exchange(owner_task, std::nullopt), std::exchange(owner_done, std::nullopt));
  conn.sender.reset();
  chat_states.clear();
  if (send_actor) send_actor->clear_context.do_send(send_scheduler::ClearSendContext{});
  // The state has to change first, because publish_phase() reads the phase back from it.
  set_state(ConnectionState{ConnectionState::Disconnected{}});
  publish_phase();
  pending_credentials.reset();
  sm_cell.reset();
  if (sm_registry_tx) sm_registry_tx->send(std::nullopt);
  clear_session_work("session_teardown");
  return taken;
}

}  // namespace tessarin_session::actor
