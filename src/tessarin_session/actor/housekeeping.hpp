#pragma once

// The periodic housekeeping pass that the session actor starts every 15 s while a session is
// connected: it prunes what waited too long for its target message and takes over what the
// push helper left. The pass comes with the session services work; until then it does nothing.

#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/data_usage/messages.hpp"

namespace tessarin_session::actor::housekeeping {

rt::Task<void> run_pass(std::string own_bare_jid,
                        std::optional<rt::Recipient<data_usage::RecordStanza>> data_usage,
                        rt::Addr<tessarin_proto::events::EventBus> bus);

}  // namespace tessarin_session::actor::housekeeping
