#pragma once

// The group-chat session flags of the stored chats brought in line with a new stream: a fresh
// bind clears them all; a resumption marks the rooms the session is still in as syncing and
// republishes their chats. And the own nickname of the room a received message belongs to.

#include <string>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::handlers {

// Success, or the error's text.
rt::Task<base::Result<void>> apply_online_session_flags(
    tessarin_data::db::Pool pool, rt::Addr<tessarin_proto::events::EventBus> bus,
    std::string own_jid, bool resumed);

// The own nickname in the room of a received group message (looking inside carbons); the
// empty text for anything else, a room without nickname, or a failed read.
rt::Task<std::string> load_own_nick(std::string account, const xmpp::Element& stanza,
                                    tessarin_data::db::Pool pool);

}  // namespace tessarin_session::actor::handlers
