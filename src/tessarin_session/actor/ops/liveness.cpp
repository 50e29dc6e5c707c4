/*
 * Decides whether a connection still works, from a recent inbound stamp or an answered ping. Each
 * attempt checks the stamp first, then registers a waiter with the session actor, sends the ping
 * and waits for the answer. The first proof ends the loop.
 */
#include "tessarin_session/actor/ops/liveness.hpp"

#include <utility>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace tessarin_session::actor::ops::liveness {
namespace {

// A stamp of 0 means no inbound traffic yet. A stamp ahead of the clock counts as recent, so a
// clock set back does not make the stream look idle. At now = 1000 a stamp of 971 passes (29 s)
// and 970 does not (30 s).
bool recently_active(const std::atomic<std::uint64_t>& last_inbound_at) {
  const auto stamp = static_cast<std::int64_t>(last_inbound_at.load());
  if (stamp <= 0) return false;
  const std::int64_t now = tessarin_core::time::now_unix();
  return now <= stamp || now - stamp < kRecentActivitySeconds;
}

// One ping: true when any answer came through the waiter within the limit.
rt::Task<bool> ping_once(const tessarin_proto::transport::XmppSender& sender,
                         const xmpp::Jid& target, const rt::Addr<XmppActor>& actor) {
  std::string id = tessarin_core::time::unique_id("resume-ping");
  xmpp::Element ping = xmpp::xep::ping::make_ping(id, target);
  // The waiter is registered before the ping goes out, so that a fast answer finds it.
  rt::oneshot::Receiver<IqOutcome> answer = register_iq_waiter(actor, id, ping);
  const std::int64_t start = tessarin_core::time::now_unix_millis();
  if (!sender.send_stanza(std::move(ping))) {
    // The ping was never queued, so no answer will come and the waiter must be removed here.
    actor.do_send(messages::RemoveIqWaiter{id});
    co_return false;
  }
  const std::int64_t send_enqueue_ms = tessarin_core::time::now_unix_millis() - start;
  auto waiting = rt::timeout(answer.receive(), kPingLimit);
  auto outcome = co_await std::move(waiting);
  actor.do_send(messages::RemoveIqWaiter{id});
  const std::int64_t total_ms = tessarin_core::time::now_unix_millis() - start;
  // The outer check is the time limit, the inner one whether the waiter delivered. The IqOutcome
  // itself is not examined, so an error reply also counts.
  const bool answered = outcome && outcome->has_value();
  base::log::debug(kLogTarget, "TELEMETRY: liveness ping outcome={} send_enqueue_ms={} total_ms={}",
                   answered ? "reply" : "timeout", send_enqueue_ms, total_ms);
  co_return answered;
}

}  // namespace

rt::Task<bool> connection_seems_alive(std::optional<tessarin_proto::transport::XmppSender> sender,
                                      std::string target, rt::Addr<XmppActor> actor,
                                      std::shared_ptr<std::atomic<std::uint64_t>> last_inbound_at,
                                      bool use_activity) {
  if (!sender) co_return false;
  auto jid = xmpp::Jid::parse(target);
  if (!jid) co_return false;
  for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
    // Checked again on each attempt, as traffic may arrive during a ping or pause. The pointer is
    // read only with use_activity and must then not be null.
    if (use_activity && recently_active(*last_inbound_at)) co_return true;
    auto pinging = ping_once(*sender, *jid, actor);
    if (co_await std::move(pinging)) co_return true;
    // No pause follows the last attempt: with every ping timing out the call takes about 4 * 5 + 3
    // * 2 = 26 s.
    if (attempt + 1 < kPingAttempts) {
      auto pausing = rt::sleep(kPingPause);
      co_await std::move(pausing);
    }
  }
  co_return false;
}

}  // namespace tessarin_session::actor::ops::liveness
