#pragma once

// Device lists that arrived as publish-subscribe notifications: stored for the contact, the own
// device announced again when the own list lost it, sessions built ahead of need, and the
// changes announced on the event bus.

#include <optional>
#include <string>
#include <vector>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/actor/omemo.hpp"

namespace tessarin_session::actor::omemo {

// Opens the write pool (nothing happens when it cannot be opened) and applies the lists; the
// network is used only with a transport.
rt::Task<void> persist_omemo_devicelists(
    std::string account, std::vector<tessarin_proto::engine::inbound::OmemoDevicelistRef> lists,
    rt::Addr<tessarin_proto::events::EventBus> bus, std::optional<ActorOmemoTransport> transport);

// The same on a pool in hand; `transport` may be null (offline: stored only).
rt::Task<void> apply_omemo_devicelists(
    tessarin_data::db::Pool pool, std::string account,
    std::vector<tessarin_proto::engine::inbound::OmemoDevicelistRef> lists,
    rt::Addr<tessarin_proto::events::EventBus> bus,
    tessarin_crypto::omemo::manager::OmemoTransport* transport);

}  // namespace tessarin_session::actor::omemo
