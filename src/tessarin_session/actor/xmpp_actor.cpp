/*
 * Runs the session actor's life from start to stop and answers questions about its connection.
 * Starting fills in the recipients still unset, arms the periodic timers, then launches a watchdog
 * thread and two detached workers, which the actor reaches through a shared atomic cell and
 * through channels. Handlers change the state with set_state() and follow it with publish_phase(),
 * which tells the bus about real changes of phase. The queries combine that state with the epoch,
 * the poisoned epoch and the outbound sender to decide whether the connection can be used.
 */
#include "tessarin_session/actor/xmpp_actor.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/catchup_worker.hpp"
#include "tessarin_session/actor/housekeeping.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/ops/encryption_decrypt.hpp"
#include "tessarin_session/actor/session_link.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;
using tessarin_proto::events::PublishEvent;

// Both the stamping and the watchdog's polling use this period, so a stamp older than kStallAgeMs
// means that about four in a row were missed.
constexpr auto kHeartbeatPeriod = 500ms;
constexpr std::int64_t kStallAgeMs = 2000;

// Wakes every 500 ms for the life of the process and warns while the heartbeat that the
// actor's thread stamps is older than 2 s. A heartbeat of 0 is not stamped (yet, or any more).
void run_arbiter_watchdog(std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ms) {
  base::set_current_thread_name("arbiter-watchdog");
  for (;;) {
    std::this_thread::sleep_for(kHeartbeatPeriod);
    // Relaxed order is enough: the number is used by itself and no other data is read on the
    // strength of it.
    const std::uint64_t heartbeat = heartbeat_ms->load(std::memory_order_relaxed);
    if (heartbeat == 0) continue;
    // The subtraction is signed so that a clock set back gives a negative age: a stamp of 10000
    // read at 9990 gives -10 and no warning, where unsigned arithmetic would wrap to a huge age.
    const std::int64_t age =
        tessarin_core::time::now_unix_millis() - static_cast<std::int64_t>(heartbeat);
    // An age of exactly 2000 passes. The warning repeats at each poll, about twice a second, for
    // as long as the stall lasts.
    if (age > kStallAgeMs) {
      base::log::warn(kLogTarget, "system arbiter STALLED for {}ms", age);
    }
  }
}

void start_arbiter_watchdog(std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ms) {
  try {
    // The detached thread owns a share of the cell, so it can go on reading after the actor is
    // destroyed.
    std::thread(run_arbiter_watchdog, std::move(heartbeat_ms)).detach();
  } catch (const std::system_error&) {
    // Supervision is an aid: a thread that cannot be made is not worth a failure.
  }
}

}  // namespace

XmppActor::XmppActor(rt::Addr<tessarin_proto::events::EventBus> bus_address,
                     ServerOverrides server_overrides, std::shared_ptr<InboundRoute> inbound_route)
    : bus(std::move(bus_address)),
      server(std::move(server_overrides)),
      route(inbound_route ? std::move(inbound_route) : std::make_shared<InboundPipeline>()) {}

XmppActor::~XmppActor() {
  // An actor destroyed with its executor never runs stopped(): its heartbeat must not look
  // stalled to the watchdog thread for the rest of the process either.
  telemetry.heartbeat_ms->store(0);
}

void XmppActor::started(Context& ctx) {
  // push_ctx() yields nothing until this address is set.
  self_addr = ctx.address();
  // Pushed device lists are the session's own work; a test may have put a recorder in place.
  if (!inbound_recipients.omemo_devicelists) {
    inbound_recipients.omemo_devicelists =
        ctx.address().recipient<messages::PersistOmemoDevicelists>();
  }
  // So are the peers' stanza session negotiations.
  if (!inbound_recipients.ssn_reply) {
    inbound_recipients.ssn_reply = ctx.address().recipient<messages::ReceiveSsnReply>();
  }
  if (!inbound_recipients.ssn_offer) {
    inbound_recipients.ssn_offer = ctx.address().recipient<messages::AnswerSsn>();
  }

  ctx.run_interval(3s,
                   [](XmppActor& a, Context& c) { account_services::drain_one_resolution(a, c); });
  ctx.run_interval(500ms,
                   [](XmppActor& a, Context& c) { account_services::drain_one_service(a, c); });
  ctx.run_interval(
      45s, [](XmppActor& a, Context& c) { account_services::sweep_roster_for_service(a, c); });
  ctx.run_interval(10s, [](XmppActor& a, Context& c) { handlers::retry_stranded_sends(a, c); });
  ctx.run_interval(
      1800s, [](XmppActor& a, Context& c) { account_services::sweep_contact_locations(a, c); });

  schedule_connect_watchdog(ctx);

  // The account is read afresh at each tick, and a tick without a session does nothing. The pass
  // is detached and not put in session_tasks, so clear_session_work() does not abort it.
  ctx.run_interval(15s, [](XmppActor& a, Context& c) {
    std::string own_bare = a.current_own_bare();
    if (own_bare.empty()) return;
    rt::spawn_detached(c.executor(),
                       housekeeping::run_pass(std::move(own_bare), a.data_usage, a.bus));
  });

  // The first stamp is made here instead of by the timer, so the cell is no longer 0, which the
  // watchdog skips, when its thread starts.
  stamp_heartbeat();
  ctx.run_interval(kHeartbeatPeriod, [](XmppActor& a, Context&) { a.stamp_heartbeat(); });
  start_arbiter_watchdog(telemetry.heartbeat_ms);

  ctx.run_interval(2s, [](XmppActor& a, Context&) { a.log_telemetry(); });

  // Received OMEMO messages are the session's own work; a test may have put another in place.
  if (!omemo.decryptor) omemo.decryptor = ops::encryption::session_decryptor();
  // This queue and its worker belong to the actor, not to one session: clear_session_work()
  // empties omemo.session_jids but leaves decrypt_tx in place.
  auto [decrypt_tx, decrypt_rx] = rt::mpsc::unbounded_channel<omemo::OmemoDecryptJob>();
  omemo.decrypt_tx = std::move(decrypt_tx);
  rt::spawn_detached(ctx.executor(), omemo::run_decrypt_worker(std::move(decrypt_rx)));

  auto [catchup_sender, catchup_rx] = rt::mpsc::unbounded_channel<CatchupWork>();
  // The sender is copied here before it is moved into the worker's inputs below, so that handlers
  // can queue work and the worker can put work back. The worker also shares session_generation,
  // which clear_session_work() raises, and can compare it to notice that a session has ended.
  catchup_tx = catchup_sender;
  rt::spawn_detached(ctx.executor(), run_catchup_worker(CatchupWorkerInputs{
                                         .queue = std::move(catchup_rx),
                                         .requeue = std::move(catchup_sender),
                                         .actor = ctx.address(),
                                         .bus = bus,
                                         .session_generation = session_generation,
                                     }));
}

void XmppActor::stopped(Context&) {
  jingle::clear_jingle_sessions(*this, "actor_stopped");
  // A stopped actor stamps no more: the watchdog must not take that for a stall.
  telemetry.heartbeat_ms->store(0);
}

void XmppActor::stamp_heartbeat() {
  telemetry.heartbeat_ms->store(static_cast<std::uint64_t>(tessarin_core::time::now_unix_millis()));
}

void XmppActor::log_telemetry() {
  const std::uint64_t total = telemetry.outbound_stanzas->load();
  // The difference covers the time since the previous run: 120 then 150 gives 30. A total below
  // the previous one gives 0 instead of wrapping.
  const std::uint64_t delta =
      total >= telemetry_previous_total_ ? total - telemetry_previous_total_ : 0;
  // Updated on quiet runs too, so a later line does not include stanzas from earlier intervals.
  telemetry_previous_total_ = total;
  const std::int64_t in_flight = telemetry.avatar_fetches_in_flight->load();
  const std::uint64_t fetches = telemetry.avatar_fetches_total->load();
  if (delta > 0 || in_flight >= 1) {
    base::log::debug(kLogTarget,
                     "TELEMETRY: outbound {} stanzas/2s (total {}); occupant avatar fetches {} "
                     "in-flight, {} total",
                     delta, total, in_flight, fetches);
  }
}

std::optional<ConnectedSession> XmppActor::connected_session() const {
  auto state = state_tx.borrow();
  // Returned as a copy, since the pointer leads into the borrowed state and the borrow ends with
  // this function.
  if (const ConnectedSession* session = state->session()) return *session;
  return std::nullopt;
}

std::string XmppActor::current_own_bare() const {
  auto state = state_tx.borrow();
  const ConnectedSession* session = state->session();
  return session ? session->bare_jid : std::string();
}

bool XmppActor::connected() const {
  return state_tx.borrow()->session() != nullptr;
}

bool XmppActor::connection_usable() const {
  // An unset poisoned_epoch differs from any number, so a connection that was never poisoned
  // passes this test. Once it equals epoch, the connection counts as unusable even while the state
  // still says Connected.
  return connected() && poisoned_epoch != epoch && conn.sender.has_value();
}

std::string XmppActor::routing_account() const {
  std::string own = current_own_bare();
  return own.empty() ? owner_account : own;
}

void XmppActor::set_state(ConnectionState state) {
  state_tx.send(std::move(state));
}

void XmppActor::publish_phase() {
  const ConnectionPhase phase = state_tx.borrow()->phase();
  // Compared with the last published phase, not the last state, so a repeated call publishes
  // nothing. As last_phase begins as Disconnected, tearing down an actor that never connected is
  // silent too.
  if (phase == last_phase) return;
  last_phase = phase;
  bus.do_send(PublishEvent::from(tessarin_proto::events::ConnectionPhaseChanged{phase}));
}

// Applies the three conditions of connection_usable() and also needs self_addr, so it yields
// nothing before started() has run.
std::optional<push_engine::PushCtx> XmppActor::push_ctx() const {
  if (!conn.sender) return std::nullopt;
  std::string own_bare = current_own_bare();
  if (!connected()) return std::nullopt;
  if (poisoned_epoch == epoch) return std::nullopt;
  if (!self_addr) return std::nullopt;
  return push_engine::PushCtx{*conn.sender, *self_addr, std::move(own_bare)};
}

}  // namespace tessarin_session::actor
