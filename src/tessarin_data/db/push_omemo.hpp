#pragma once

// The peers to whom the own OMEMO device must be announced again (`push_omemo_announce_queue`,
// written by the push helper program).

#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::push_omemo {

struct AnnouncePeer {
  std::string peer_jid;
  // The OMEMO version's namespace.
  std::string ns;

  bool operator==(const AnnouncePeer&) const = default;
};

// The account's peers in insertion order.
rt::Task<base::Result<std::vector<AnnouncePeer>>> load_announce_queue(Pool pool,
                                                                      std::string account);
rt::Task<base::Result<void>> remove_announce_peer(Pool pool, std::string account, std::string peer,
                                                  std::string ns);

}  // namespace tessarin_data::db::push_omemo
