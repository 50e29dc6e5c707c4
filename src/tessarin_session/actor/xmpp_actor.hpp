#pragma once

// The session actor: the one actor of the process that owns the live XMPP session of the
// active account. It runs on the "xmpp-system" thread and holds the connection state that the
// rest of the process watches, the handles of the connection owner task, the per-session
// records of the other subsystems, the work held while offline, and the counters shared with
// other threads.
//
//   auto session = rt::start<XmppActor>(system.executor(), bus, ServerOverrides{}, route);
//   auto states = ...;  // connection_state() is taken on the actor's thread, see below
//   co_await session.send(messages::LoginProfile{.jid = jid, .password = password});
//
// Its messages are grouped by the subsystem that specifies their handling: each group is a
// header of messages/ and a handler base class of handlers/, taken in below with one `using`
// line. Its fields are touched only on its thread, except the connection state (readers on
// any thread), the shared counters (atomic), the semaphore and the queue ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"
#include "rt/serial.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "tessarin_core/connection.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/account_services.hpp"
#include "tessarin_session/actor/catchup.hpp"
#include "tessarin_session/actor/connection.hpp"
#include "tessarin_session/actor/handlers/archive.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/handlers/contacts.hpp"
#include "tessarin_session/actor/handlers/encryption.hpp"
#include "tessarin_session/actor/handlers/inbound.hpp"
#include "tessarin_session/actor/handlers/lifecycle.hpp"
#include "tessarin_session/actor/handlers/outbound.hpp"
#include "tessarin_session/actor/handlers/services.hpp"
#include "tessarin_session/actor/inbound_recipients.hpp"
#include "tessarin_session/actor/inbound_route.hpp"
#include "tessarin_session/actor/muc_runtime.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/owner_task.hpp"
#include "tessarin_session/actor/push_engine.hpp"
#include "tessarin_session/actor/resume_replay.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"
#include "xmpp/auth_negotiation.hpp"
#include "xmpp/stream.hpp"
#include "xmpp/xep/0153_vcard_update.hpp"

namespace tessarin_session::actor {

using tessarin_core::connection::ConnectedSession;
using tessarin_core::connection::ConnectionPhase;
using tessarin_core::connection::ConnectionState;

// Counters shared with other threads, each in a cell of its own so that they can be handed out.
struct Telemetry {
  // Unix milliseconds stamped by the actor's thread every 500 ms; 0 when not stamped (before
  // the start, and once the actor has stopped). Read by the "arbiter-watchdog" thread.
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Stanzas and nonzas written by every owner task of the actor's life.
  std::shared_ptr<std::atomic<std::uint64_t>> outbound_stanzas =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> avatar_fetches_in_flight =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> avatar_fetches_total =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Own-echo identifiers and the sends held while there is no session.
struct SendQueues {
  // Ids of own sends and corrections whose echo from the server is to be ignored.
  std::unordered_set<std::string> own_echo_ids;
  std::vector<tessarin_core::controller::SendMessageCommand> pending_sends;
  // Reactions whose stanza waits for a usable session (and, for a room, its join), in order.
  std::vector<messages::SendReaction> pending_reactions;
};

struct OmemoRuntime {
  // Texts kept for the current session.
  std::unordered_set<std::string> session_jids;
  std::optional<rt::mpsc::UnboundedSender<omemo::OmemoDecryptJob>> decrypt_tx;
  // Installed by the encryption glue; none: encrypted messages cannot be decrypted.
  std::shared_ptr<omemo::InboundDecryptor> decryptor;
};

// The credentials of a login that has not bound yet.
struct PendingCredentials {
  std::string account;
  std::optional<std::string> password;
};

// The inputs of the Online handling, from the stream's Online event.
struct OnlineInputs {
  xmpp::Jid bound_jid;
  bool resumed = false;
  bool sm = false;
  bool csi = false;
  bool rosterver = false;
  bool resume_attempted = false;
  std::optional<std::string> sm_stream_id;
  std::uint32_t h = 0;
};

class XmppActor : public rt::Actor<XmppActor>,
                  public handlers::Lifecycle,
                  public handlers::Inbound,
                  public handlers::Archive,
                  public handlers::Outbound,
                  public handlers::Services,
                  public handlers::ChatActions,
                  public handlers::Contacts,
                  public handlers::Encryption {
 public:
  using handlers::Archive::handle;
  using handlers::ChatActions::handle;
  using handlers::Contacts::handle;
  using handlers::Encryption::handle;
  using handlers::Inbound::handle;
  using handlers::Lifecycle::handle;
  using handlers::Outbound::handle;
  using handlers::Services::handle;

  // `server` is where every owner task connects (empty: where DNS points); `route` takes the
  // received stanzas (none: the inbound pipeline, which stores and announces them).
  explicit XmppActor(rt::Addr<tessarin_proto::events::EventBus> bus, ServerOverrides server = {},
                     std::shared_ptr<InboundRoute> route = nullptr);
  ~XmppActor();

  void started(Context& ctx);
  void stopped(Context& ctx);

  // ---- The connection state ----
  // A receiver that sees the current state at once and every later change.
  rt::watch::Receiver<ConnectionState> connection_state() const { return state_tx.subscribe(); }
  std::optional<ConnectedSession> connected_session() const;
  // The own bare JID while Connected; empty otherwise.
  std::string current_own_bare() const;
  // Replaces the state (every watcher is notified); publish_phase() is the caller's.
  void set_state(ConnectionState state);
  // Publishes ConnectionPhaseChanged when the phase differs from the last one published.
  void publish_phase();
  // What the push-registration handlers need; none without a usable live session.
  std::optional<push_engine::PushCtx> push_ctx() const;
  // Registers a task that dies with the session's work.
  void track_session_task(rt::AbortHandle task) { session_tasks.track(std::move(task)); }
  // The own bare JID for routing received stanzas: the connected session's, else the running
  // owner task's account.
  std::string routing_account() const;
  bool connected() const;
  // Connected, not poisoned in the current epoch, with an outbound handle.
  bool connection_usable() const;

  // ---- Supervision (supervision.cpp) ----
  // Marks the current epoch dead, fails everything waiting on it and reconnects after the
  // back-off, unless the rules of supervision::decide_poison say otherwise. `connect_ended`:
  // the connect in progress itself came to an unusable end (its Online could not be used), so
  // it is no reconnect still running that the poisoning would wait for.
  void poison_connection(std::string_view reason, Context& ctx, bool connect_ended = false);
  void schedule_connect_watchdog(Context& ctx);
  void check_connect_watchdog(Context& ctx, rt::Duration lateness);

  // ---- Teardown (teardown.cpp) ----
  // Starts a new epoch and cancels everything of the old one; the connection stays.
  void clear_session_work(std::string_view reason);
  // The full teardown: the connection too, ending Disconnected. Returns the owner task's abort
  // handle and its completion signal, for the caller to decide on.
  std::pair<std::optional<rt::AbortHandle>, std::optional<rt::Notify>> clear_session_runtime();

  // ---- Online (online.cpp) ----
  void handle_xmpp_online(Context& ctx, OnlineInputs online);
  rt::Task<void> handle_xmpp_disconnected(Context& ctx, xmpp::stream::Error error);
  void apply_sm_ack(Context& ctx, std::uint32_t h, bool from_resumption);
  // The acknowledged count when the last acknowledgement of the position's stream covers it.
  std::optional<std::uint32_t> sm_acked_through(const tessarin_core::enums::SmPosition& at) const;
  // Confirms the stream's sends up to h that are still pending, telling of each.
  rt::Task<void> confirm_sm_acked(std::string account, std::string stream, std::uint32_t h);
  void begin_resume_replay(Context& ctx, std::string own_bare, std::string own_full);
  void maybe_finish_resume_replay(Context& ctx);
  // An inbound element while the replay waits: counted, and the 30 s wait starts again.
  void note_inbound_for_replay(Context& ctx);
  // The replay of `epoch` failed (no answer in time, or the request could not be sent): the
  // resumed stream is abandoned for a fresh connection.
  void fail_resume_replay(Context& ctx, std::uint64_t epoch, std::string_view reason);
  void spawn_online_bootstrap(Context& ctx, std::string own_bare, std::string own_full,
                              bool resumed, std::uint64_t epoch);
  void start_mds_sync(Context& ctx);
  // The post-connect liveness probe of a fresh bind: the stream answers (healthy) or is
  // poisoned.
  void spawn_post_connect_liveness_probe(
      Context& ctx, std::string domain,
      std::optional<tessarin_proto::transport::XmppSender> sender);

  // The own available presence: show from the availability, a non-empty status, the avatar
  // advertisement, priority 0 and the idle time when given (presence.cpp).
  static xmpp::Element own_presence(tessarin_core::enums::Availability availability,
                                    const std::string& status,
                                    xmpp::xep::vcard_update::VcardUpdate avatar,
                                    std::optional<std::int64_t> idle_since);
  // The tasks that announce a new stream (presence.cpp).
  static rt::Task<void> send_initial_presence(std::string own_bare,
                                              tessarin_proto::transport::XmppSender sender,
                                              std::optional<rt::Addr<XmppActor>> actor,
                                              bool client_active, bool csi);
  static rt::Task<void> enable_carbons(tessarin_proto::transport::XmppSender sender,
                                       rt::Addr<XmppActor> actor);
  static rt::Task<void> subscribe_mds_node(std::string own_bare,
                                           tessarin_proto::transport::XmppSender sender,
                                           rt::Addr<XmppActor> actor);

  // ---- Connecting (connect.cpp) ----
  messages::SimpleResponse start_stored_connection(Context& ctx, messages::StartStoredConnection m);

  // ---- Fields: what the session holds ----
  rt::watch::Sender<ConnectionState> state_tx{ConnectionState{}};
  // The negotiation reported by the latest Online that carried one.
  std::optional<xmpp::AuthNegotiation> auth_negotiation;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::optional<rt::Recipient<data_usage::RecordStanza>> data_usage;
  std::optional<rt::Recipient<data_usage::RecordHttpUsage>> data_usage_http;
  OmemoRuntime omemo;
  std::optional<PendingCredentials> pending_credentials;
  std::optional<ResumeReplayState> resume_replay;
  // Raised by every end of a session's work; held by the room catch-up worker.
  std::shared_ptr<std::atomic<std::uint64_t>> session_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::TaskSet session_tasks;
  Connection conn;
  std::optional<send_scheduler::SendActorLink> send_actor;
  std::optional<rt::AbortHandle> owner_task;
  std::optional<rt::Addr<XmppActor>> self_addr;
  MucRuntime muc;
  // Where inbound work asks for room joins, avatar fetches and discovery.
  InboundRecipients inbound_recipients;
  CapsResolve caps;
  SendQueues send_queues;
  ChatStateTracker chat_states;
  std::shared_ptr<xmpp::stream::SmCell> sm_cell;
  std::optional<messages::SmRegistrySender> sm_registry_tx;
  // Signalled by the owner task when its teardown is over.
  std::optional<rt::Notify> owner_done;
  // Unix seconds of the last intercepted inbound stanza; 0 after a connection start.
  std::shared_ptr<std::atomic<std::uint64_t>> last_inbound_at =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::Semaphore join_permits{2};
  // Roster and blocklist writes, stored in the order their stanzas came: a whole list must
  // never land after the push that followed it.
  rt::Serial contact_writes;
  // The last stream-management acknowledgement: a send whose position is reported after it
  // must still be confirmed by it.
  std::optional<tessarin_core::enums::SmPosition> sm_acked;
  // The read-position publications waiting for their answer at once.
  rt::Semaphore publish_permits{2};
  std::optional<rt::mpsc::UnboundedSender<CatchupWork>> catchup_tx;
  Telemetry telemetry;

  std::optional<std::uint64_t> poisoned_epoch;
  std::optional<std::uint64_t> epoch_marker;
  std::optional<std::uint64_t> muc_bootstrap_epoch;
  std::optional<rt::AbortHandle> mds_sync_handle;
  std::optional<rt::AbortHandle> channel_discovery_handle;
  std::uint64_t epoch = 0;
  tessarin_core::enums::Availability self_availability = tessarin_core::enums::Availability::Online;
  std::string self_status;
  ConnectionPhase last_phase = ConnectionPhase::Disconnected;
  std::uint32_t reconnect_attempts = 0;
  bool client_active = true;
  bool resume_probe_running = false;
  bool fatal_stop = false;
  bool rejoin_sweep_armed = false;
  bool connection_healthy = false;

  // Where owner tasks connect, and where received stanzas go.
  ServerOverrides server;
  std::shared_ptr<InboundRoute> route;
  // Made by the first outcome that publishes.
  std::shared_ptr<EventPublication> publication;
  // The account of the running owner task; empty before the first connection.
  std::string owner_account;
  // The number of owner tasks started; the latest is the running one.
  std::uint64_t owners_started = 0;

 private:
  void stamp_heartbeat();
  void log_telemetry();

  // The connect watchdog's one-shot timer and when it is due.
  std::optional<rt::AbortHandle> watchdog_timer_;
  rt::Instant watchdog_due_{};
  // What the telemetry line saw at its previous run.
  std::uint64_t telemetry_previous_total_ = 0;
};

}  // namespace tessarin_session::actor
