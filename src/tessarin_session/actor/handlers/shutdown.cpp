// The end of the process and of the session: the flush before exit (idle presence, stream
// detached for the push helper, interrupted sends requeued), the database close, the full
// teardown with a logout, and the HTTP traffic report.

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_session/actor/handlers/lifecycle.hpp"
#include "tessarin_session/actor/handlers/services.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

using namespace std::chrono_literals;

// Upper bounds on waiting for the owner task, so that a connection which does not end cannot hold
// up the exit or the logout for longer.
constexpr auto kFlushDetachWait = 5s;
constexpr auto kLogoutWait = 3s;

// Copies taken from the actor before the flush first suspends, so the later steps do not depend on
// what happens to the actor's fields meanwhile.
struct FlushInputs {
  std::optional<tessarin_proto::transport::XmppSender> sender;
  bool client_active = true;
  tessarin_core::enums::Availability availability = tessarin_core::enums::Availability::Online;
  std::string status;
  std::string account;
  std::optional<rt::Notify> owner_done;
};

// Needs a sender to be set, and the caller must keep the inputs alive until it finishes, as they
// are taken by reference. Without a stored photo hash the avatar's photo stays unset. A failed
// send is only logged and the shutdown goes on.
rt::Task<void> send_idle_presence(const FlushInputs& in) {
  auto reading_photo = ops::avatars::own_presence_photo_hash(in.account);
  auto photo = co_await std::move(reading_photo);
  xmpp::xep::vcard_update::VcardUpdate avatar;
  if (photo) avatar.photo = std::vector<std::uint8_t>(photo->begin(), photo->end());
  auto sent = in.sender->send_stanza(XmppActor::own_presence(
      in.availability, in.status, std::move(avatar), tessarin_core::time::now_unix()));
  if (!sent)
    base::log::warn(kLogTarget, "shutdown idle presence failed: {}", sent.error().to_string());
}

}  // namespace

XmppActor& Services::self() {
  return static_cast<XmppActor&>(*this);
}

// The order matters: the presence has to go out before the stream is detached, and the
// acknowledgement comes last, after the requeue and the bounded wait.
rt::Task<void> Services::handle(messages::FlushAndShutdown m, ActorContext&) {
  XmppActor& actor = self();
  actor.session_tasks.abort_all();
  // The completion signal is moved out of the actor rather than copied, so a second flush finds
  // none and does not wait for it again.
  FlushInputs in{
      .sender = actor.conn.sender,
      .client_active = actor.client_active,
      .availability = actor.self_availability,
      .status = actor.self_status,
      .account = actor.current_own_bare(),
      .owner_done = std::exchange(actor.owner_done, std::nullopt),
  };
  if (in.sender) {
    // A client that is already inactive sends no further presence and goes straight to the detach.
    if (in.client_active) {
      auto sending = send_idle_presence(in);
      co_await std::move(sending);
    }
    // The owner task keeps the stream-management session for the push helper and lets io.lock
    // go.
    (void)in.sender->detach();
    in.sender.reset();
  }
  // Runs without a sender too, since sends interrupted during encryption can be left over while
  // offline.
  auto requeueing = requeue_interrupted_encryption(in.account);
  co_await std::move(requeueing);
  // The result of the wait is ignored: after five seconds the flush is acknowledged even if the
  // owner task has not finished.
  if (in.owner_done) {
    auto waiting = rt::timeout(in.owner_done->notified(), kFlushDetachWait);
    (void)co_await std::move(waiting);
  }
  m.ack.send(std::monostate{});
}

// The acknowledgement is sent only after the close has completed, so whoever waits for it knows
// that the close has run.
rt::Task<void> Services::handle(messages::CloseDatabase m, ActorContext&) {
  auto closing = tessarin_data::db::close();
  co_await std::move(closing);
  m.ack.send(std::monostate{});
}

rt::Task<messages::SimpleResponse> Services::handle(messages::DisconnectAndShutdown,
                                                    ActorContext&) {
  XmppActor& actor = self();
  const std::string account = actor.current_own_bare();
  if (account.empty()) {
    base::log::info(kLogTarget, "disconnecting: full session teardown");
  } else {
    base::log::info(kLogTarget, "disconnecting {}: full session teardown", account);
  }
  // The logout is requested before the runtime is cleared, while the actor still has its sender.
  if (actor.conn.sender) (void)actor.conn.sender->logout();
  auto [owner, owner_done] = actor.clear_session_runtime();
  // With no owner task there is nothing to wait for or abort, and the command still succeeds.
  if (!owner) co_return messages::SimpleResponse::ok();
  if (owner_done) {
    auto waiting = rt::timeout(owner_done->notified(), kLogoutWait);
    (void)co_await std::move(waiting);
  } else {
    // No completion signal exists to wait on, so the logout gets the full three seconds.
    auto sleeping = rt::sleep(kLogoutWait);
    co_await std::move(sleeping);
  }
  // Reached after the signal as well as after the timeout, so an owner task that is still running
  // ends here.
  owner->abort();
  base::log::debug(kLogTarget, "DisconnectAndShutdown: owner task teardown complete");
  co_return messages::SimpleResponse::ok();
}

void Services::handle(messages::RecordHttpTransfer m, ActorContext&) {
  XmppActor& actor = self();
  // Without a data usage recorder the report is dropped; otherwise it is passed on without waiting
  // for a result.
  if (!actor.data_usage_http) return;
  actor.data_usage_http->do_send(data_usage::RecordHttpUsage{
      .account = actor.current_own_bare(),
      .operation = std::move(m.operation),
      .peer_id = std::move(m.peer_id),
      .peer_kind = std::move(m.peer_kind),
      .bytes = m.bytes,
      .outgoing = m.outgoing,
  });
}

}  // namespace tessarin_session::actor::handlers
