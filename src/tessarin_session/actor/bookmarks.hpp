#pragma once

// Room bookmarks that another client of the user published or retracted: applied to the
// bookmark, pin, notification and chat rows inside an outcome's database phase (a retracted
// room is left, a renamed nick in a connected room is taken), then carried out on the session
// actor: forgotten nicknames, chat and bookmark events, and joins of autojoin rooms.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::bookmarks {

// What the session must still do after the rows were written.
struct BookmarkSyncEffects {
  std::vector<tessarin_core::models::XmppChat> changed_chats;
  // (room, nickname) of published autojoin bookmarks whose room is not connected.
  std::vector<std::pair<std::string, std::string>> rooms_to_join;
  std::vector<std::string> removed_rooms;
  std::vector<std::string> updated_rooms;
  bool empty() const {
    return changed_chats.empty() && rooms_to_join.empty() && removed_rooms.empty() &&
           updated_rooms.empty();
  }
};

// Retracted rooms first, then published bookmarks, in order; the first failing statement ends
// it with its error (what was written stays). Presences go out only with a `sender`.
rt::Task<base::Result<BookmarkSyncEffects>> sync_bookmark_db(
    tessarin_data::db::Pool pool, std::string account,
    std::vector<tessarin_proto::engine::inbound::BookmarkRef> published,
    std::vector<std::string> retracted,
    std::optional<tessarin_proto::transport::XmppSender> sender);

// On the actor, before the outcome's executor.
void dispatch_bookmark_effects(XmppActor& actor, BookmarkSyncEffects effects);

}  // namespace tessarin_session::actor::bookmarks
