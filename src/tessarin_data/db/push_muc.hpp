#pragma once

// The group-chat rooms whose message archive the application must catch up after the push
// helper program kept the stream (`push_muc_catchup_queue`, written by the helper).

#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_data::db::push_muc {

struct CatchupEntry {
  xmpp::BareJid room;
  std::string nick;

  bool operator==(const CatchupEntry&) const = default;
};

// The account's rooms in insertion order; a row whose room is not a JID is left out (and left
// in the table).
rt::Task<base::Result<std::vector<CatchupEntry>>> load_catchup_queue(Pool pool,
                                                                     std::string account);
// Removes the room's row, in an immediate transaction.
rt::Task<base::Result<void>> remove_catchup(Pool pool, std::string account, std::string room);

}  // namespace tessarin_data::db::push_muc
