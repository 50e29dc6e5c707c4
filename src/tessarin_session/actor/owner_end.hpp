#pragma once

// How an owner task winds its stream down once the loop has finished, leaving what the next
// owner of the stream (a later owner task, or the push helper program) needs: a fatal end or a
// clean close clear the stored stream-management session; a detach leaves the session
// resumable, stores the stanzas received during the drain in push_raw_stanzas and the session
// in sm_state. io.lock is released last, then owner_exit is signalled.

#include <string>
#include <vector>

#include "rt/executor.hpp"
#include "rt/notify.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_session/actor/owner_loop.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor {

// How long the quiet detach may take before io.lock is released without a snapshot.
inline constexpr std::chrono::seconds kDetachQuietLimit{3};

rt::Task<void> finish_owner_task(OwnerLoop& loop, tessarin_core::notify_seen::IoLock lock,
                                 rt::Notify owner_exit);

// Stores the stanzas received during a quiet detach as unprocessed rows of push_raw_stanzas,
// written by "session".
rt::Task<void> stash_detached_buffer(std::string account, std::vector<xmpp::Element> stanzas);

}  // namespace tessarin_session::actor
