#pragma once

// The connection owner task: the one task of the process that owns the XMPP stream of the
// active account. It takes io.lock against the push helper program, sets the stream up
// (resumption or a fresh bind, Direct TLS or STARTTLS, the login configuration), carries every
// stanza between the server and the session actor, and ends by a fatal end, a clean close or a
// detach that hands the stream over, releasing io.lock last.
//
//   auto owner = spawn_owner(executor, std::move(inputs), previous);   // teardown, owner, monitor
//
// Log lines begin "xmpp owner task: " under the target "tessarin_session::actor".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/managed_client.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/session_link.hpp"
#include "tessarin_session/data_usage/messages.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor {

// Where the server is when it is not where DNS points (a private server, or the loopback
// server of the tests): the endpoint and trust for each method it serves. With overrides the
// method is chosen among them as DNS would choose it: Direct TLS when it has one.
struct ServerOverrides {
  std::optional<tessarin_proto::managed_client::ServerOverride> direct_tls;
  std::optional<tessarin_proto::managed_client::ServerOverride> starttls;

  bool empty() const { return !direct_tls && !starttls; }
  tessarin_proto::managed_client::ServerOverride for_method(
      tessarin_proto::managed_client::ConnectionMethod method) const;
};

// What the session actor gives each owner task.
struct OwnerTaskInputs {
  // The account's bare JID: the key of its sm_state, xmpp_auth_profiles and push_raw_stanzas
  // rows.
  std::string account;
  // The bare JID with the session's resource.
  xmpp::FullJid full_jid;
  std::string password;
  // Bind a new stream-management session: the stored one is cleared once io.lock is held.
  bool force_fresh = false;
  // Only names the holder in the wait message.
  bool previous_owner_tearing_down = false;
  rt::mpsc::Receiver<tessarin_proto::transport::OutboundItem> outbound;
  // Signalled once on every orderly end.
  rt::Notify owner_exit;
  SessionLink session;
  // The session's count of written outbound stanzas and nonzas.
  std::shared_ptr<std::atomic<std::uint64_t>> outbound_counter;
  std::optional<rt::Recipient<data_usage::RecordStanza>> data_usage;
  ServerOverrides server;
};

rt::Task<void> run_owner_task(OwnerTaskInputs inputs);

// The previous owner task of this process, when there is one.
struct PreviousOwner {
  std::optional<tessarin_proto::transport::XmppSender> sender;
  rt::AbortHandle task;
};

// Spawns on `executor`, in this order: the teardown of the previous owner (if any), the owner
// task and its monitor. Returns the owner task's abort handle.
rt::AbortHandle spawn_owner(rt::Executor executor, OwnerTaskInputs inputs,
                            std::optional<PreviousOwner> previous);

}  // namespace tessarin_session::actor
