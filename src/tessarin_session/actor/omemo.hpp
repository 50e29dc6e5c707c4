#pragma once

// The session's encryption glue as the session lifecycle, the inbound path and the senders use
// it: the decrypt worker that runs for the life of the actor, the session's OMEMO transport
// (how the OMEMO engine reaches the network), and the per-connection OMEMO lifecycle. The
// decryption itself is the encryption glue's: it installs an InboundDecryptor in the session;
// without one encrypted messages are dropped.

#include <memory>
#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/messages/inbound_requests.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::omemo {

struct OmemoDecryptJob;

// Decrypts received OMEMO messages for the session. A decrypted message goes back to the
// session as RouteDecryptedMessage (the job's `self_addr`, sent without waiting, with the
// carbon kind of the stanza as received); what a failed decryption stores or reports is its
// own.
class InboundDecryptor {
 public:
  virtual ~InboundDecryptor() = default;
  virtual rt::Task<void> decrypt_inbound_message(OmemoDecryptJob job) = 0;
};

// The OMEMO transport of the current account: publish-subscribe IQs and subscriptions through
// the session's IQ round trip, and untracked OMEMO messages, on the connection it was made for.
// Cheap to make; made anew for each piece of work, and failing every send once its connection
// has ended.
class ActorOmemoTransport final : public tessarin_crypto::omemo::manager::OmemoTransport {
 public:
  ActorOmemoTransport(std::string account, tessarin_proto::transport::XmppSender sender,
                      rt::Addr<XmppActor> actor);

  // Without a target, or with the account's own JID (byte for byte), the IQ carries no `to`.
  // An item-not-found answer carries the AbsentNode marker, a pubsub precondition-not-met
  // answer the PreconditionNotMet marker.
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq(
      std::optional<std::string> target, xmpp::Element payload,
      tessarin_crypto::omemo::manager::IqKind kind) override;
  // Succeeds whatever the server answers; only a target that is no JID fails.
  rt::Task<base::Result<void>> subscribe(std::string target, std::string node) override;
  // A chat message to `target` carrying `payload` and the store hint, queued untracked.
  rt::Task<base::Result<void>> message(std::string target, xmpp::Element payload) override;

  // The stanza as it goes out: the transient payloads of a one-to-one chat message sealed when
  // the chat uses OMEMO 2; any other stanza unchanged.
  rt::Task<base::Result<xmpp::Element>> seal_chat(xmpp::Element stanza);

  // The account's bare JID; empty when the state changed while the transport was made.
  std::string account;
  tessarin_proto::transport::XmppSender sender;
  rt::Addr<XmppActor> actor;
};

// An OMEMO manager over a session transport for one piece of work (one send, one sealed
// stanza): the transport lives here, beside the manager that refers to it, so neither moves.
// Without a transport, or when the database does not open, there is no manager; the sealing
// steps then fail an encrypted chat as not connected (or with the database's error).
class WorkOmemoManager {
 public:
  explicit WorkOmemoManager(std::optional<ActorOmemoTransport> transport)
      : transport_(std::move(transport)) {}
  WorkOmemoManager(const WorkOmemoManager&) = delete;
  WorkOmemoManager& operator=(const WorkOmemoManager&) = delete;

  // Makes the manager for the account when there is a transport.
  rt::Task<void> open(std::string account);
  tessarin_crypto::omemo::manager::OmemoManager* get() { return manager_ ? &*manager_ : nullptr; }

 private:
  std::optional<ActorOmemoTransport> transport_;
  std::optional<tessarin_crypto::omemo::manager::OmemoManager> manager_;
};

// One encrypted message for the decrypt worker.
struct OmemoDecryptJob {
  // Exactly as received, carbon wrapper included.
  xmpp::Element message;
  // Empty when not connected.
  std::string own_bare;
  ActorOmemoTransport transport;
  std::shared_ptr<InboundDecryptor> decryptor;
  rt::Addr<tessarin_proto::events::EventBus> events;
  std::optional<rt::Addr<XmppActor>> self_addr;
  // Where the real JID of a room occupant found by its device goes; none: not recorded.
  std::optional<rt::Recipient<messages::RecordOccupantRealJid>> occupant_real_jid;
};

// The session's OMEMO transport: none unless the session is connected on an epoch that is not
// poisoned, with a sender for the owner task and its own address.
std::optional<ActorOmemoTransport> omemo_transport(const XmppActor& actor);

// Takes one job at a time, in queue order, and decrypts it to its end before the next; ends
// when the queue is closed and empty.
rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs);
// Starts the OMEMO lifecycle of a new connection for the own bare JID.
void run_omemo_lifecycle(XmppActor& actor, ActorContext& ctx, const std::string& own_bare_jid);

}  // namespace tessarin_session::actor::omemo
