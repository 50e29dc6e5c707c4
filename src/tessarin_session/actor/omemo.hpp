#pragma once

// The session's encryption glue as the session lifecycle uses it: the decrypt worker that runs
// for the life of the actor, and the per-connection OMEMO lifecycle. Decryption and the
// lifecycle come with the encryption work; until then the worker only drains its queue.

#include <string>

#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::omemo {

// One encrypted message for the decrypt worker.
struct OmemoDecryptJob {
  xmpp::Element stanza;
};

// Takes jobs until the queue closes.
rt::Task<void> run_decrypt_worker(rt::mpsc::Receiver<OmemoDecryptJob> jobs);
// Starts the OMEMO lifecycle of a new connection for the own bare JID.
void run_omemo_lifecycle(XmppActor& actor, ActorContext& ctx, const std::string& own_bare_jid);

}  // namespace tessarin_session::actor::omemo
