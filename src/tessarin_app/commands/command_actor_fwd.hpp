#pragma once

// The command actor's name for headers that only pass it around.

namespace rt {
template <class A>
class Context;
}  // namespace rt

namespace tessarin_app::commands {

class CommandActor;
using CommandContext = rt::Context<CommandActor>;

}  // namespace tessarin_app::commands
