#pragma once

// The command actor's messages, one header per family under messages/. Module
// tessarin_app::commands::messages.

#include "tessarin_app/commands/messages/accounts.hpp"
#include "tessarin_app/commands/messages/analytics.hpp"
#include "tessarin_app/commands/messages/blocking.hpp"
#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/chat_send.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/diagnostics.hpp"
#include "tessarin_app/commands/messages/encryption.hpp"
#include "tessarin_app/commands/messages/groups.hpp"
#include "tessarin_app/commands/messages/history.hpp"
#include "tessarin_app/commands/messages/lifecycle.hpp"
#include "tessarin_app/commands/messages/live_location.hpp"
#include "tessarin_app/commands/messages/location.hpp"
#include "tessarin_app/commands/messages/media.hpp"
#include "tessarin_app/commands/messages/place_name.hpp"
#include "tessarin_app/commands/messages/presence.hpp"
#include "tessarin_app/commands/messages/provider.hpp"
#include "tessarin_app/commands/messages/read_markers.hpp"
#include "tessarin_app/commands/messages/roster.hpp"
#include "tessarin_app/commands/messages/settings.hpp"
#include "tessarin_app/commands/messages/statistics.hpp"
#include "tessarin_app/commands/messages/wiring.hpp"
