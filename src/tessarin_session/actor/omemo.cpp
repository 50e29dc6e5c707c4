/*
 * Gates the session's OMEMO network access and drives the work built on it. A transport copies the
 * sender and address out of the actor, so its work runs outside the actor's turn; a manager is
 * opened over it, while queued messages go to the decryptor their job carries.
 */
#include "tessarin_session/actor/omemo.hpp"

#include <utility>

#include "tessarin_data/db.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::omemo {

std::optional<ActorOmemoTransport> omemo_transport(const XmppActor& actor) {
  if (!actor.connected()) return std::nullopt;
  if (actor.poisoned_epoch == actor.epoch) return std::nullopt;
  if (!actor.conn.sender || !actor.self_addr) return std::nullopt;
  // Empty when the state changed since the check above.
  return ActorOmemoTransport(actor.current_own_bare(), *actor.conn.sender, *actor.self_addr);
}

rt::Task<void> WorkOmemoManager::open(std::string account) {
  // A repeated call changes nothing, so a pointer from get() stays valid.
  if (!transport_ || manager_) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  manager_.emplace(std::move(account), std::move(*pool), *transport_);
}

rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs) {
  while (auto job = co_await jobs.receive()) {
    // Held here because the job, with its own reference, is moved into the call.
    std::shared_ptr<InboundDecryptor> decryptor = job->decryptor;
    if (!decryptor) continue;
    auto decrypting = decryptor->decrypt_inbound_message(std::move(*job));
    co_await std::move(decrypting);
  }
}

}  // namespace tessarin_session::actor::omemo
