#pragma once

// The work items of the room archive catch-up worker, which holds the receiving end of an
// unbounded channel of them; a closed channel drops an item (with its guard).

#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor {

// Held while one room's archive catch-up runs, wherever the work travels. Whoever creates it has
// announced the room as syncing (MucSyncStateChanged with syncing true); when the guard goes
// (catch-up finished, failed or dropped), it announces the room as no longer syncing.
class RoomSyncGuard {
 public:
  RoomSyncGuard(xmpp::BareJid room, rt::Addr<tessarin_proto::events::EventBus> bus);
  RoomSyncGuard(RoomSyncGuard&& other) noexcept;
  RoomSyncGuard& operator=(RoomSyncGuard&& other) noexcept;
  ~RoomSyncGuard();

  const xmpp::BareJid& room() const { return held_->room; }

 private:
  struct Held {
    xmpp::BareJid room;
    rt::Addr<tessarin_proto::events::EventBus> bus;
  };
  void release();

  // Empty once moved from.
  std::optional<Held> held_;
};

// Catch up this room's message archive for the account.
struct CatchupWork {
  xmpp::BareJid room;
  std::string account;
  std::optional<RoomSyncGuard> guard;
};

}  // namespace tessarin_session::actor
