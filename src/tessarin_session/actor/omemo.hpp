#pragma once

// The session's encryption glue as the session lifecycle and the inbound path use it: the
// decrypt worker that runs for the life of the actor, the session's OMEMO transport, and the
// per-connection OMEMO lifecycle. The decryption itself is the encryption glue's: it installs
// an InboundDecryptor in the session; without one the session has no OMEMO transport and
// encrypted messages are dropped.

#include <memory>
#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/events/bus.hpp"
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

// The OMEMO transport of the current account.
struct ActorOmemoTransport {
  std::shared_ptr<InboundDecryptor> decryptor;
  std::string account;
};

// One encrypted message for the decrypt worker.
struct OmemoDecryptJob {
  // Exactly as received, carbon wrapper included.
  xmpp::Element message;
  // Empty when not connected.
  std::string own_bare;
  ActorOmemoTransport transport;
  rt::Addr<tessarin_proto::events::EventBus> events;
  std::optional<rt::Addr<XmppActor>> self_addr;
};

// The session's OMEMO transport: none while not connected or while no decryptor is installed.
std::optional<ActorOmemoTransport> omemo_transport(const XmppActor& actor);

// Takes one job at a time, in queue order, and decrypts it to its end before the next; ends
// when the queue is closed and empty.
rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs);
// Starts the OMEMO lifecycle of a new connection for the own bare JID.
void run_omemo_lifecycle(XmppActor& actor, ActorContext& ctx, const std::string& own_bare_jid);

}  // namespace tessarin_session::actor::omemo
