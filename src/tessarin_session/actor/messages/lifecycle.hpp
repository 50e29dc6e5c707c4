#pragma once

// The session's own life: the owner task's stream events, reconnecting, acknowledgements, the
// resume replay, the account commands, suspend and resume, status and the setters of shared
// objects.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/actor.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"
#include "tessarin_session/data_usage/messages.hpp"
#include "xmpp/stream.hpp"

namespace tessarin_session::actor::messages {

using tessarin_core::controller::SessionStatus;
using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::AccountListPayload;

// One stream event in arrival order; the reply comes when its whole processing has finished.
struct XmppInboundEvent {
  xmpp::stream::Event event;
  bool resume_attempted = false;
  // The owner task that read it (SessionLink::owner); 0 when not told.
  std::uint64_t owner = 0;
};

// The connection is broken: the session starts its reconnect path with back-off. Sent without
// waiting for a reply.
struct PoisonConnection {
  std::string reason;
};

// The liveness probe saw the stream answer.
struct NoteConnectionHealthy {};

// Applies a stream-management acknowledgement to the tracked sends of the stream.
struct ApplySmAck {
  std::string account;
  std::string sm_stream_id;
  std::uint32_t h = 0;
  bool from_resumption = false;
};

// The rooms loaded for the resume replay of the connection `epoch`, with the own nickname in
// each.
struct ResumeReplaySeeded {
  std::uint64_t epoch = 0;
  std::vector<std::pair<std::string, std::string>> rooms;
};

// The acknowledgement request of the resume replay of `epoch` could not be sent.
struct ResumeReplayRequestFailed {
  std::uint64_t epoch = 0;
};

// The own availability and status loaded for the initial presence.
struct HydrateSelfPresence {
  tessarin_core::enums::Availability availability = tessarin_core::enums::Availability::Online;
  std::string status;
};

// The online bootstrap of the connection `epoch` finished its room joins.
struct MucBootstrapComplete {
  std::uint64_t epoch = 0;
};

// Whether the connection `epoch`, in which an archive flow started, is still the live one.
struct MamSessionStillCurrent {
  std::uint64_t epoch = 0;
  using Reply = bool;
};

// An own correction whose echo from the server is to be ignored.
struct NoteOwnCorrectionEcho {
  std::string id;
};

// The stream-management snapshot cell of a newly built client; the owner task waits for the
// reply and ignores it.
struct SetSmCell {
  std::shared_ptr<xmpp::stream::SmCell> cell;
};

// Where the session hands the snapshot cell on to the application side.
using SmRegistrySender = rt::watch::Sender<std::optional<std::shared_ptr<xmpp::stream::SmCell>>>;
struct SetRegistrySmCell {
  SmRegistrySender tx;
};

// The traffic accounting that every new owner task reports to.
struct SetDataUsageActor {
  rt::Recipient<data_usage::RecordStanza> recorder;
  // Where the media transfers' HTTP traffic goes; none: it is not counted.
  std::optional<rt::Recipient<data_usage::RecordHttpUsage>> http_recorder;

  // Both, from the data-usage actor's address.
  template <class A>
  static SetDataUsageActor of(const rt::Addr<A>& data_usage) {
    return {data_usage.template recipient<data_usage::RecordStanza>(),
            data_usage.template recipient<data_usage::RecordHttpUsage>()};
  }
};

struct SetSendActor {
  send_scheduler::SendActorLink send_actor;
};

struct GetSessionStatus {
  using Reply = SessionStatus;
};

struct ListAccounts {
  using Reply = AccountListPayload;
};

// Signs in with a JID and password as the user typed them.
struct LoginProfile {
  std::string jid;
  std::string password;
  using Reply = SimpleResponse;
};

// Marks an explicit logout, so that the next start does not sign in by itself.
struct ForgetSavedProfile {
  using Reply = SimpleResponse;
};

// Signs in with a stored account's stored password.
struct ConnectAccount {
  std::string jid;
  bool force_fresh = false;
  using Reply = SimpleResponse;
};

// Starts a new connection; sent by the login and connect handlers only.
struct StartStoredConnection {
  // Group chat id to the own stored nickname.
  std::map<std::string, std::string> room_nicks;
  // Stored with the account once the first bind succeeds.
  std::optional<std::string> password_to_save;
  std::string jid;
  std::string password;
  bool force_fresh = false;
  using Reply = SimpleResponse;
};

// Writes the stream-management snapshot now; unit goes on `ack` when it is done.
struct SuspendPersistSm {
  rt::oneshot::Sender<std::monostate> ack;
};

// Hands the stream over to the push helper program.
struct SuspendDisconnect {
  // The network went away (rather than the application going to the background).
  bool network_blocked = false;
};

// Takes the stream back (or reconnects) when the application resumes.
struct SuspendReconnect {
  // Skips the coalescing of recent connects and the server ping.
  bool force = false;
};

// The outcome of the server ping that a resume started.
struct ResumeProbeFinished {
  bool stale = false;
};

// Kept for the push flows; nothing to do while the session manages the stream.
struct PrimePushSession {};

}  // namespace tessarin_session::actor::messages
