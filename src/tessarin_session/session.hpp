#pragma once

// The process-wide cell of the live session (SESSION): empty, or the identity, the database
// pools and the session actor's address of the session that is online. The online bootstrap
// fills it after each bind or resumption; the end of a stream and the removal of an account
// empty it. Readers on any thread take a snapshot without waiting on writers.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::session {

inline constexpr std::string_view kLogTarget = "tessarin_session::session";

struct SessionState {
  // The account's bare JID.
  std::string account;
  std::string own_jid;
  tessarin_data::db::Pool write_pool;
  tessarin_data::db::Pool read_pool;
  rt::Addr<actor::XmppActor> actor;

  // Opens both pools and installs the session in the cell, replacing the previous one. A read
  // pool that does not open is replaced by the write pool (with a warning); a write pool that
  // does not open is the error.
  static rt::Task<base::Result<void>> open(std::string account, std::string own_jid,
                                           rt::Addr<actor::XmppActor> actor);
};

// A snapshot of the cell; null when no session is live.
std::shared_ptr<const SessionState> current();
// Installs a session (or nothing).
void install(std::shared_ptr<const SessionState> state);
// Empties the cell.
void clear();

}  // namespace tessarin_session::session
