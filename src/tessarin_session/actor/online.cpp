// A stream of the active account comes online, resumed or fresh, or ends fatally; the resume
// replay, the liveness probe and the start of the online bootstrap.

#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_data/db/chat_flags.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/chat_metadata.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_data/profiles.hpp"
#include "tessarin_proto/diagnostics.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/bootstrap.hpp"
#include "tessarin_session/actor/jingle.hpp"
#include "tessarin_session/actor/mds_sync_flow.hpp"
#include "tessarin_session/actor/muc_autojoin.hpp"
#include "tessarin_session/actor/ops/liveness.hpp"
#include "tessarin_session/actor/push_takeover.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/actor/ssn_flow.hpp"
#include "tessarin_session/actor/supervision.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/session.hpp"
#include "xmpp/xep/0198_stream_management.hpp"

namespace tessarin_session::actor {
namespace {

using namespace std::chrono_literals;
using tessarin_proto::events::PublishEvent;

// Time between two sweeps for autojoin rooms that are not joined; the interval is armed once per
// actor, not once per connection.
constexpr auto kRejoinSweepPeriod = 45s;

struct JidParts {
  std::string full;
  std::string bare;
  std::string domain;
};

// The bound JID split; none when it has no resource.
std::optional<JidParts> online_jid_parts(const xmpp::Jid& bound) {
  if (!bound.is_full()) return std::nullopt;
  return JidParts{bound.str(), bound.to_bare().str(), std::string(bound.domain())};
}

// Stores the profile first and the password second. The steps are independent: a failed
// set_profile is logged and the password is still saved. Failures end in the log, since nothing
// waits for this detached task.
rt::Task<void> save_pending_credentials(PendingCredentials credentials) {
  auto setting = tessarin_data::profiles::set_profile(credentials.account);
  if (auto set = co_await std::move(setting); !set) {
    base::log::warn(kLogTarget, "set_profile failed: {}", set.error().to_string());
  }
  // Without a password there is nothing more to store, so the database is not opened and saved
  // credentials are left as they are.
  if (!credentials.password) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "db open for save_credentials failed: {}",
                    pool.error().to_string());
    co_return;
  }
  auto saving = tessarin_data::db::account::save_credentials(*pool, credentials.account,
                                                             std::move(*credentials.password));
  if (auto saved = co_await std::move(saving); !saved) {
    base::log::warn(kLogTarget, "save_credentials failed: {}", saved.error().to_string());
  }
}

// Runs detached and reports back by message, so the actor changes its own state in its own
// handlers. The inbound timestamp is a shared atomic that the probe can read while the actor keeps
// working.
rt::Task<void> run_liveness_probe(std::string domain,
                                  std::optional<tessarin_proto::transport::XmppSender> sender,
                                  rt::Addr<XmppActor> actor,
                                  std::shared_ptr<std::atomic<std::uint64_t>> last_inbound_at) {
  constexpr std::string_view kKind = "fresh bind";
  auto probing = ops::liveness::connection_seems_alive(std::move(sender), std::move(domain), actor,
                                                       std::move(last_inbound_at), true);
  if (co_await std::move(probing)) {
    base::log::debug(kLogTarget,
                     "post-connect liveness probe: server answered, connection is healthy");
    actor.do_send(messages::NoteConnectionHealthy{});
    co_return;
  }
  base::log::warn(kLogTarget,
                  "post-connect liveness probe: no server ping reply (HALF-OPEN {}); poisoning",
                  kKind);
  actor.do_send(
      messages::PoisonConnection{"liveness probe found a dead " + std::string(kKind) + " stream"});
}

// Loads the rooms a resumed session should already be in. The epoch travels with the answer, so
// that the actor can tell which replay the rooms belong to.
rt::Task<void> seed_resume_replay(std::uint64_t epoch, std::string own_bare,
                                  rt::Addr<XmppActor> actor) {
  std::vector<std::pair<std::string, std::string>> rooms;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (pool) {
    auto loading = bootstrap::load_resume_autojoin_rooms(*pool, std::move(own_bare));
    auto loaded = co_await std::move(loading);
    rooms.assign(loaded.begin(), loaded.end());
  } else {
    base::log::warn(kLogTarget, "resume replay: db open failed while seeding rooms: {}",
                    pool.error().to_string());
  }
  // Sent even when the database did not open, then with an empty room list, so the actor learns in
  // either case that seeding is over.
  actor.do_send(messages::ResumeReplaySeeded{.epoch = epoch, .rooms = std::move(rooms)});
}

rt::Task<void> reset_chat_flags_after_disconnect(std::string account) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "disconnect session-state reset failed: {}",
                    pool.error().to_string());
    co_return;
  }
  auto resetting = tessarin_data::db::chat::reset_session_flags(*pool, std::move(account));
  if (auto reset = co_await std::move(resetting); !reset) {
    base::log::warn(kLogTarget, "disconnect session-state reset failed: {}",
                    reset.error().to_string());
  }
}

// Wraps a plain call in a task so that it can be spawned on the executor instead of running inside
// the handler.
rt::Task<void> clear_session_cell() {
  session::clear();
  co_return;
}

}  // namespace

// Runs for each stream that binds. The common part stores the new session, hands the new sender to
// its users and announces the connection. Then the paths split: a resumed stream goes into the
// replay wait and does its flushing and bootstrap in maybe_finish_resume_replay, while a fresh one
// does them here at once.
void XmppActor::handle_xmpp_online(Context& ctx, OnlineInputs online) {
  auto parts = online_jid_parts(online.bound_jid);
  if (!parts) {
    base::log::warn(kLogTarget, "XMPP online: server bound {} with no resource",
                    online.bound_jid.str());
    // A session needs a full JID, so the stream is given up before any session state has been
    // changed.
    poison_connection("bound JID has no resource", ctx, /*connect_ended=*/true);
    return;
  }
  base::log::info(kLogTarget, "XMPP online: bare={} resumed={}", parts->bare, online.resumed);

  std::optional<std::string> reason;
  // Set only when a resume was tried and the server gave a fresh bind instead; a first connect is
  // recorded without a reason.
  if (!online.resumed && online.resume_attempted) reason = "resume_rejected";
  rt::spawn_detached(ctx.executor(),
                     tessarin_proto::diagnostics::record_event(
                         parts->bare, "reconnect",
                         online.resumed ? "connected_resumed" : "connected_fresh", reason));

  // connected() still describes the previous session here, so this check must stay above
  // set_state. After it, the old session could not be told from the new one and its work would go
  // on.
  if (!online.resumed && connected()) {
    base::log::info(kLogTarget,
                    "XMPP online: fresh bind replaced the live session; ending its work");
    clear_session_work("session_replaced");
  }
  reconnect_attempts = 0;
  // From here on connected_session() describes the new stream. The send context, the transport and
  // the presence below depend on that, so they must follow it.
  set_state(ConnectionState{ConnectionState::Connected{ConnectedSession{
      .bare_jid = parts->bare,
      .full_jid = parts->full,
      .sm_stream_id = online.sm_stream_id,
      .sm = online.sm,
      .csi = online.csi,
      .rosterver = online.rosterver,
  }}});
  jingle::drop_service(*this);
  publish_phase();

  // The send actor keeps its own copy of the sender and the stream id, so it needs a new context
  // for each stream. The OMEMO transport may be none when the connection is not usable.
  if (send_actor && conn.sender) {
    auto session = connected_session();
    send_actor->set_context.do_send(send_scheduler::SetSendContext{send_scheduler::ConnCtx{
        .account = session ? session->bare_jid : std::string(),
        .omemo_transport = omemo::omemo_transport(*this),
        .sm_stream_id = session ? session->sm_stream_id : std::nullopt,
        .sender = *conn.sender,
        .session_actor = self_addr,
    }});
  }
  if (pending_credentials) {
    // The exchange empties the member while handing the value over, so the credentials are saved
    // once. They get here only after a successful bind; a fatal stream end drops them unsaved.
    rt::spawn_detached(ctx.executor(),
                       save_pending_credentials(*std::exchange(pending_credentials, std::nullopt)));
  }
  // The marker outlives a resume, which continues the same session, but not a fresh bind.
  if (!online.resumed) epoch_marker.reset();

  if (online.resumed) {
    base::log::debug(kLogTarget,
                     "post-connect liveness probe: skipped on SM resume (stream server-proven)");
  } else {
    std::optional<tessarin_proto::transport::XmppSender> probe_sender;
    // A poisoned epoch leaves the sender empty, so the probe is not given a connection already
    // marked as dead.
    if (connected() && poisoned_epoch != epoch) probe_sender = conn.sender;
    spawn_post_connect_liveness_probe(ctx, parts->domain, std::move(probe_sender));
  }

  // Published from within the handler, before the presence, carbons and bootstrap work below is
  // started.
  bus.do_send(PublishEvent::from(tessarin_proto::events::ConnectionChanged{
      .connected = true, .resumed = online.resumed, .jid = parts->bare}));
  base::log::info(kLogTarget,
                  "TIMING: ConnectionChanged published (synchronous, top of Online arm)");

  if (connection_usable()) {
    rt::spawn_detached(ctx.executor(), send_initial_presence(parts->bare, *conn.sender, self_addr,
                                                             client_active, online.csi));
    if (self_addr) {
      rt::spawn_detached(ctx.executor(), enable_carbons(*conn.sender, *self_addr));
    }
  }
  if (self_addr) {
    rt::spawn_detached(
        ctx.executor(),
        run_push_raw_takeover(parts->bare, rt::Recipient<messages::InjectStashedStanza>(*self_addr),
                              bus));
  }
  // The flag keeps a reconnect from adding a second interval; the one armed first goes on across
  // later streams.
  if (!rejoin_sweep_armed) {
    rejoin_sweep_armed = true;
    base::log::info(kLogTarget, "MUC rejoin sweep: armed (every {}s)", kRejoinSweepPeriod.count());
    ctx.run_interval(kRejoinSweepPeriod,
                     [](XmppActor& a, Context& c) { sweep_unjoined_autojoin_rooms(a, c); });
  }

  if (online.resumed) {
    base::log::info(kLogTarget, "XMPP online: entering resume replay for {}", parts->bare);
    // The count that came with the resume covers stanzas the server had handled before the break,
    // so those sends are settled before the replay begins. Without a stream id there is nothing to
    // match it with.
    if (online.sm_stream_id) apply_sm_ack(ctx, online.h, true);
    if (catchup_tx) {
      rt::spawn_detached(ctx.executor(), run_push_catchup_takeover(parts->bare, bus, *catchup_tx));
    }
    begin_resume_replay(ctx, parts->bare, parts->full);
    // Flushing the queues and the bootstrap wait until the replay is finished, so the fresh path
    // below must not run for a resumed stream.
    return;
  }

  // Records which epoch had a fresh bind; the resume path returns before this and leaves the
  // earlier value.
  muc_bootstrap_epoch = epoch;
  base::log::info(kLogTarget, "XMPP online: entering fresh bootstrap for {}", parts->bare);
  handlers::flush_pending_send_queue(*this, ctx);
  handlers::flush_pending_reaction_queue(*this, ctx);
  omemo::run_omemo_lifecycle(*this, ctx, parts->bare);
  if (connection_usable() && self_addr) {
    rt::spawn_detached(ctx.executor(), subscribe_mds_node(parts->bare, *conn.sender, *self_addr));
  }
  start_mds_sync(ctx);
  ssn_flow::cancel_ssn_negotiations(*this);
  spawn_online_bootstrap(ctx, parts->bare, parts->full, false, epoch);
}

// Ends the session for good after a fatal stream error: latch the stop, clear the runtime, reset
// the stored chat flags, then tell the subscribers. No reconnect is started here.
rt::Task<void> XmppActor::handle_xmpp_disconnected(Context& ctx, xmpp::stream::Error error) {
  const std::string text = error.message();
  base::log::warn(kLogTarget, "stream terminated by fatal stream error: {}", text);
  // The stream failed before these were saved, so a rejected password does not reach the database.
  pending_credentials.reset();
  // This and the own JID are read before the runtime is cleared, because the events at the end
  // must describe the connection that just ended.
  const bool was_connecting =
      std::holds_alternative<ConnectionState::Connecting>(state_tx.borrow()->value);
  const std::string own_bare = current_own_bare();
  base::log::debug(kLogTarget,
                   "RECONNECT TRIGGER: stream Disconnected event (server or transport)");
  fatal_stop = true;
  base::log::warn(kLogTarget,
                  "connection latched fatal-stop; will not auto-reconnect until re-login");
  rt::spawn_detached(ctx.executor(), tessarin_proto::diagnostics::record_event(
                                         own_bare, "reconnect", "disconnected", "fatal"));
  // The owner task ends by itself after reporting the end: it is not aborted.
  (void)clear_session_runtime();
  rt::spawn_detached(ctx.executor(), clear_session_cell());

  auto resetting = reset_chat_flags_after_disconnect(own_bare);
  // Awaited rather than detached, so the attempt to reset the flags is over before subscribers
  // hear of the disconnect and read the chats again.
  co_await std::move(resetting);

  bus.do_send(PublishEvent::from(tessarin_proto::events::ConnectionChanged{
      .connected = false, .resumed = false, .jid = own_bare}));
  // An error on an established session is only a disconnect. A login failure is reported when the
  // stream ended while still connecting, and only an authentication error blames the credentials.
  if (was_connecting) {
    bus.do_send(PublishEvent::from(tessarin_proto::events::LoginFailed{
        .credentials_rejected = error.kind == xmpp::stream::Error::Kind::Authentication,
        .message = text}));
  }
}

void XmppActor::spawn_post_connect_liveness_probe(
    Context& ctx, std::string domain, std::optional<tessarin_proto::transport::XmppSender> sender) {
  rt::spawn_detached(ctx.executor(), run_liveness_probe(std::move(domain), std::move(sender),
                                                        ctx.address(), last_inbound_at));
}

// Takes the server's count of handled stanzas. The position is kept in memory at once, while the
// stored messages are confirmed through a message to the actor itself. Without a session, an
// account or a stream id the count refers to nothing and is ignored.
void XmppActor::apply_sm_ack(Context& ctx, std::uint32_t h, bool from_resumption) {
  auto session = connected_session();
  if (!session || session->bare_jid.empty() || !session->sm_stream_id) return;
  // Set before the message below is handled, so sm_acked_through already answers with the new
  // count in between.
  sm_acked = tessarin_core::enums::SmPosition{*session->sm_stream_id, h};
  ctx.address().do_send(messages::ApplySmAck{.account = session->bare_jid,
                                             .sm_stream_id = *session->sm_stream_id,
                                             .h = h,
                                             .from_resumption = from_resumption});
}

// Tells whether a sent position is covered by the last acknowledgement. With stream "s"
// acknowledged to 12, position 10 on "s" gives 12, while position 13, or any position on another
// stream, gives none. Counts of different streams cannot be compared, hence the stream id check.
std::optional<std::uint32_t> XmppActor::sm_acked_through(
    const tessarin_core::enums::SmPosition& at) const {
  if (!sm_acked || sm_acked->stream_id != at.stream_id || at.seq > sm_acked->seq) {
    return std::nullopt;
  }
  // Returns the acknowledged count, not the position asked about, so a caller can settle
  // everything up to it in one go.
  return sm_acked->seq;
}

// Marks the account's sends on this stream up to h as confirmed and publishes a Sent receipt for
// each row the database returns. When the database fails, no receipt is published.
rt::Task<void> XmppActor::confirm_sm_acked(std::string account, std::string stream,
                                           std::uint32_t h) {
  // Copied before the first suspension, so the loop at the end does not read the member after the
  // waits.
  const rt::Addr<tessarin_proto::events::EventBus> events = bus;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) {
    base::log::warn(kLogTarget, "applying SM ack: db open failed");
    co_return;
  }
  auto confirming =
      tessarin_data::db::message::confirm_through(*pool, std::move(account), std::move(stream), h);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    base::log::warn(kLogTarget, "confirming acked sends failed: {}", confirmed.error().to_string());
    co_return;
  }
  for (auto& send : *confirmed) {
    auto chat = tessarin_core::models::ChatId::from_str(send.chat_id);
    // A chat id that does not parse loses only its event; the remaining receipts still go out.
    if (!chat) continue;
    tessarin_proto::events::publish_receipt(
        events, {.chat_id = std::move(*chat),
                 .message_id = std::move(send.uid),
                 .read_receipt = tessarin_core::enums::ReadReceipt::Sent});
  }
}

// Starts the wait that follows a resume. Two things run side by side: the rooms are loaded from
// the database, and the server is asked for an acknowledgement. A timer bounds the silence in
// between.
void XmppActor::begin_resume_replay(Context& ctx, std::string own_bare, std::string own_full) {
  // The old timer is disarmed before emplace replaces the state that holds it.
  if (resume_replay) resume_replay->disarm();
  resume_replay.emplace(ResumeReplayState{
      .own_bare_jid = own_bare, .own_full_jid = std::move(own_full), .epoch = epoch});
  // The timer carries the epoch by value, so if it fires late fail_resume_replay can see that it
  // belongs to an earlier replay.
  const std::uint64_t replay_epoch = epoch;
  resume_replay->timer =
      ctx.run_later(kResumeReplayAckTimeout, [replay_epoch](XmppActor& a, Context& c) {
        a.fail_resume_replay(c, replay_epoch, "ack_timeout");
      });
  rt::spawn_detached(ctx.executor(),
                     seed_resume_replay(replay_epoch, std::move(own_bare), ctx.address()));
  if (!conn.sender) {
    // The failure is posted to the actor instead of being handled here, so the replay state is not
    // torn down while this method is still setting it up.
    ctx.address().do_send(messages::ResumeReplayRequestFailed{replay_epoch});
    return;
  }
  // The stream management request makes the server answer with its count of handled stanzas.
  if (auto sent = conn.sender->send_nonza(xmpp::xep::stream_management::request()); !sent) {
    base::log::warn(kLogTarget, "resume replay: failed to send SM acknowledgement request: {}",
                    sent.error().to_string());
    ctx.address().do_send(messages::ResumeReplayRequestFailed{replay_epoch});
  }
}

// Counts an inbound stanza and starts the timer anew, so the limit applies to the silence between
// stanzas and not to the whole replay. A stanza that arrives just before the limit buys another
// full kResumeReplayAckTimeout, and a long backlog does not fail.
void XmppActor::note_inbound_for_replay(Context& ctx) {
  if (!resume_replay || !resume_replay->waiting()) return;
  resume_replay->count_replayed();
  resume_replay->disarm();
  const std::uint64_t replay_epoch = resume_replay->epoch;
  resume_replay->timer =
      ctx.run_later(kResumeReplayAckTimeout, [replay_epoch](XmppActor& a, Context& c) {
        a.fail_resume_replay(c, replay_epoch, "ack_timeout");
      });
}

void XmppActor::fail_resume_replay(Context& ctx, std::uint64_t replay_epoch,
                                   std::string_view reason) {
  // Lets only the current, still waiting replay fail. A timer from epoch 4 that fires during the
  // replay of epoch 5 does nothing.
  if (!resume_replay || !resume_replay->waiting() || resume_replay->epoch != replay_epoch) return;
  resume_replay->disarm();
  // Any other reason is logged as a failed request; the diagnostics event keeps the exact reason.
  if (reason == "ack_timeout") {
    base::log::warn(kLogTarget,
                    "resume replay: no stanza or SM acknowledgement received for {}; forcing "
                    "fresh reconnect",
                    supervision::duration_text(kResumeReplayAckTimeout));
  } else {
    base::log::warn(kLogTarget,
                    "resume replay: SM acknowledgement request failed; forcing fresh reconnect");
  }
  rt::spawn_detached(ctx.executor(),
                     tessarin_proto::diagnostics::record_event(
                         current_own_bare(), "reconnect", "resume_failed", std::string(reason)));
  // Cleared before the reconnect is asked for, so later calls for this replay find nothing and a
  // second reconnect is not requested.
  resume_replay.reset();
  if (self_addr) self_addr->do_send(messages::SuspendReconnect{.force = true});
}

// Does for a resumed stream what the end of handle_xmpp_online does for a fresh one, but only once
// the replay is finished. Queued sends wait until then.
void XmppActor::maybe_finish_resume_replay(Context& ctx) {
  if (!resume_replay || !resume_replay->finished()) return;
  // The state is taken out and the member cleared before any work starts, so a further call
  // returns at the guard and the bootstrap is not started twice.
  ResumeReplayState replay = std::move(*resume_replay);
  resume_replay.reset();
  handlers::flush_pending_send_queue(*this, ctx);
  handlers::flush_pending_reaction_queue(*this, ctx);
  omemo::run_omemo_lifecycle(*this, ctx, replay.own_bare_jid);
  start_mds_sync(ctx);
  ssn_flow::cancel_ssn_negotiations(*this);
  spawn_online_bootstrap(ctx, replay.own_bare_jid, replay.own_full_jid, true, replay.epoch);
}

// The flow epoch comes from the caller: the current epoch for a fresh bind, the replay's own epoch
// for a resumed one.
void XmppActor::spawn_online_bootstrap(Context& ctx, std::string own_bare, std::string own_full,
                                       bool resumed, std::uint64_t flow_epoch) {
  auto session = connected_session();
  std::optional<tessarin_proto::transport::XmppSender> sender;
  // Without a session, or on a poisoned epoch, the flow still starts but gets no sender.
  if (session && poisoned_epoch != epoch) sender = conn.sender;
  bootstrap::OnlineBootstrapFlow flow{
      .actor = ctx.address(),
      .own_bare_jid = std::move(own_bare),
      .bound_full_jid = std::move(own_full),
      .epoch = flow_epoch,
      .sm_stream_id = session ? session->sm_stream_id : std::nullopt,
      .bus = bus,
      .sender = std::move(sender),
      .resumed = resumed,
      .rosterver = session && session->rosterver,
  };
  // The flow is passed as a parameter so that it lives in the coroutine's frame. A capture would
  // die with the temporary lambda, while the task is still running.
  rt::spawn_detached(ctx.executor(), [](bootstrap::OnlineBootstrapFlow flow) -> rt::Task<void> {
    auto executing = flow.execute();
    (void)co_await std::move(executing);
  }(std::move(flow)));
}

void XmppActor::start_mds_sync(Context& ctx) {
  // Aborting the earlier run first keeps at most one sync alive. It comes before the usability
  // check, so an unusable connection also ends a sync that used an older sender.
  if (mds_sync_handle) {
    mds_sync_handle->abort();
    mds_sync_handle.reset();
  }
  if (!connection_usable()) return;
  mds_sync_flow::MdsSyncFlow flow(*conn.sender, ctx.address(), bus, current_own_bare());
  auto run = [](XmppActor& actor, mds_sync_flow::MdsSyncFlow flow) -> rt::Task<void> {
    auto executing = flow.execute();
    auto outcome = co_await std::move(executing);
    // The handle is dropped as soon as the flow is over, so the next start does not abort a
    // finished task.
    actor.mds_sync_handle.reset();
    if (!outcome) {
      base::log::warn(kLogTarget, "MDS sync failed: {}", outcome.error().to_string());
    } else if (const auto* applied =
                   std::get_if<mds_sync_flow::MdsSyncOutcome::Applied>(&outcome->value)) {
      base::log::info(kLogTarget, "MDS sync: applied={} pending={}", applied->applied,
                      applied->pending);
    } else {
      base::log::info(kLogTarget, "MDS sync: no items");
    }
  };
  // Spawned on the actor's context rather than detached: the coroutine changes the actor's handle,
  // and the abort handle lets a later start cancel it.
  mds_sync_handle = ctx.spawn(run(*this, std::move(flow))).abort_handle();
}

}  // namespace tessarin_session::actor
