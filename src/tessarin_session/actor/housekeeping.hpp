#pragma once

// The periodic housekeeping pass that the session actor starts every 15 s while a session is
// connected: it prunes what waited too long for its target message (7 days), stores attachments
// whose message never came as messages of their own, copies the push helper's staged events into
// the diagnostics, and counts (when `data_usage` is given) and removes the raw stanzas the
// session took over at least 10 s ago. It holds no actor state; every failure is logged and the
// next step runs.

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
