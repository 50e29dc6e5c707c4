/*
 * Ties a room's "syncing" announcement to the lifetime of a movable guard, so that the end is
 * announced once, by whichever guard holds the room last.
 */
#include "tessarin_session/actor/catchup.hpp"

#include <utility>

#include "tessarin_proto/events.hpp"

namespace tessarin_session::actor {

using tessarin_proto::events::AppEvent;
using tessarin_proto::events::MucSyncStateChanged;
using tessarin_proto::events::PublishEvent;

RoomSyncGuard::RoomSyncGuard(xmpp::BareJid room, rt::Addr<tessarin_proto::events::EventBus> bus)
    : held_(Held{std::move(room), std::move(bus)}) {}

// Moving an optional leaves the source engaged; the exchange empties it, so only one guard
// announces.
RoomSyncGuard::RoomSyncGuard(RoomSyncGuard&& other) noexcept
    : held_(std::exchange(other.held_, std::nullopt)) {}

RoomSyncGuard& RoomSyncGuard::operator=(RoomSyncGuard&& other) noexcept {
  if (this != &other) {
    // The room held so far is announced as finished before it is replaced.
    release();
    held_ = std::exchange(other.held_, std::nullopt);
  }
  return *this;
}

RoomSyncGuard::~RoomSyncGuard() {
  release();
}

void RoomSyncGuard::release() {
  if (!held_) return;
  held_->bus.do_send(PublishEvent::from(
      AppEvent{MucSyncStateChanged{.chat_id = held_->room.str(), .syncing = false}}));
  held_.reset();
}

}  // namespace tessarin_session::actor
