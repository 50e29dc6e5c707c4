#pragma once

// Storing what live stanzas say about the user's contacts: the roster (whole or pushed) and
// its version, the languages of their vCards, the end of a live-location session, and the
// server's block-list pushes. Each task runs detached on the session's thread, owns its
// inputs, opens the write pool itself and logs its own failures.

#include <optional>
#include <string>
#include <vector>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_data/db/roster_item.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_session::actor::persist {

using tessarin_data::db::roster::RosterItem;

// A whole roster replaces the stored one (its changed names announced), then the pushes in
// order (a removal deletes the row, any other item is written and its name announced), then
// the version. The first failure ends the task.
rt::Task<void> persist_roster(std::string account, std::vector<RosterItem> pushes,
                              std::optional<std::vector<RosterItem>> whole,
                              std::optional<std::string> version,
                              rt::Addr<tessarin_proto::events::EventBus> bus);
// One ContactNameUpdated per item, in order.
void publish_contact_names(const rt::Addr<tessarin_proto::events::EventBus>& bus,
                           const std::vector<RosterItem>& items);

rt::Task<void> persist_vcard_lang_updates(
    std::string account, std::vector<tessarin_proto::engine::inbound::VcardLangRef> updates);

// Marks the session stopped in the message that carries it, when its sender is the one who
// stops it.
rt::Task<void> persist_live_location_stop(std::string account, std::string chat_id,
                                          std::string session_id, std::string sender);

// Follows one block-list push: each JID's own statement decides whether its ContactBlocked or
// ContactUnblocked is published; an unblock without JIDs clears the list.
rt::Task<void> apply_blocking_update(std::string account,
                                     tessarin_proto::engine::inbound::BlockingUpdate update,
                                     rt::Addr<tessarin_proto::events::EventBus> bus);

}  // namespace tessarin_session::actor::persist
