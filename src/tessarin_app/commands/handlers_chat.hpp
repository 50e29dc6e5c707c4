#pragma once

// Pieces of the chat commands that other families share. Module
// tessarin_app::commands::handlers_chat.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_data/db/channel.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::commands {

// The log target of the chat commands of every family.
inline constexpr std::string_view kHandlersChatLogTarget = "tessarin_app::commands::handlers_chat";

}  // namespace tessarin_app::commands

namespace tessarin_app::commands::handlers_chat {

// The vCard 4.0 text with which a contact is shared: its display name (the JID when the name is
// empty; backslash, CR, LF, semicolon and comma escaped) and its XMPP address, lines ended by
// CR LF. Fails when `jid` is not a bare JID.
base::Result<std::string> roster_vcard(std::string_view jid, std::string_view name);

// Publishes the channel's state as ChannelUpdated with its avatar's URL (empty when that cannot
// be read).
rt::Task<void> publish_channel_read(tessarin_data::db::channel::Channel channel,
                                    std::string account,
                                    rt::Addr<tessarin_proto::events::EventBus> bus);

}  // namespace tessarin_app::commands::handlers_chat
