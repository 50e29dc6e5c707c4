#pragma once

// The command actor's messages, one header per family under messages/. Module
// tessarin_app::commands::messages.

#include "tessarin_app/commands/messages/accounts.hpp"
#include "tessarin_app/commands/messages/lifecycle.hpp"
#include "tessarin_app/commands/messages/wiring.hpp"
