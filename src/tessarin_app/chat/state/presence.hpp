#pragma once

// The chat state actor's presence store writes. Module tessarin_app::chat::state::presence (the
// actor's presence operations are members of ChatStateActor, in presence.cpp).

#include <string>

#include "rt/executor.hpp"
#include "tessarin_core/models/presence.hpp"

namespace tessarin_app::chat::state::presence {

// Stores the change in the background on `executor`. Writes are not batched and not ordered
// against each other; a failed write is logged, never retried.
void spawn_presence_write(rt::Executor executor, std::string account,
                          tessarin_core::models::PresenceUpdate update);

}  // namespace tessarin_app::chat::state::presence
