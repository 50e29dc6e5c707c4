/*
 * Keeps the command actor's peer links, shutdown flag and push bookkeeping up to date, and relays
 * events to the bus only until either shutdown message has set the flag.
 */
#include "tessarin_app/commands/wiring.hpp"

#include "tessarin_app/commands.hpp"

namespace tessarin_app::commands {

CommandActor& Wiring::self() {
  // Unchecked at run time: a Wiring must be the base part of a CommandActor.
  return static_cast<CommandActor&>(*this);
}

void Wiring::handle(messages::SetXmppActor m, CommandContext&) {
  self().xmpp = std::move(m.xmpp);
}

void Wiring::handle(messages::SetCommandDataUsageActor m, CommandContext&) {
  self().data_usage = std::move(m.data_usage);
}

void Wiring::handle(messages::SetChatStateActor m, CommandContext&) {
  self().chat_state = std::move(m.chat_state);
}

void Wiring::handle(messages::SetNotificationsActor m, CommandContext&) {
  self().notifications = std::move(m.notifications);
}

void Wiring::handle(messages::PrepareForShutdown, CommandContext&) {
  self().shutting_down = true;
}

void Wiring::handle(messages::Shutdown, CommandContext& ctx) {
  self().shutting_down = true;
  ctx.stop();
}

void Wiring::handle(messages::ClearPendingPushJid m, CommandContext&) {
  // Erasing a JID that is not recorded changes nothing.
  self().push_received_jids.erase(m.jid);
}

void Wiring::handle(messages::PublishEvent m, CommandContext&) {
  // Nothing here clears the flag, so the drop is final.
  if (self().shutting_down) return;
  self().event_bus.do_send(tessarin_proto::events::PublishEvent{std::move(m.event)});
}

}  // namespace tessarin_app::commands
