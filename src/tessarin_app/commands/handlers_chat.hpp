#pragma once

// Pure pieces of the chat commands. Module tessarin_app::commands::handlers_chat.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin_app::commands::handlers_chat {

// The vCard 4.0 text with which a contact is shared: its display name (the JID when the name is
// empty; backslash, CR, LF, semicolon and comma escaped) and its XMPP address, lines ended by
// CR LF. Fails when `jid` is not a bare JID.
base::Result<std::string> roster_vcard(std::string_view jid, std::string_view name);

}  // namespace tessarin_app::commands::handlers_chat
