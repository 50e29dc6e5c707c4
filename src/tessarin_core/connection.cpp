/*
 * Answers questions about the connection state from the variant alternative it holds.
 */
#include "tessarin_core/connection.hpp"

#include "tessarin_core/network.hpp"

namespace tessarin_core::connection {

// Because the network is read on each call, an unchanged state can give a different phase later.
ConnectionPhase ConnectionState::phase() const {
  if (std::holds_alternative<Connecting>(value)) return ConnectionPhase::Connecting;
  if (std::holds_alternative<Connected>(value)) return ConnectionPhase::Connected;
  if (std::holds_alternative<Suspended>(value)) return ConnectionPhase::Suspended;
  // Disconnected and Idle: the network decides, read at the moment of the call.
  return network::current() == network::NetworkKind::Offline ? ConnectionPhase::Offline
                                                             : ConnectionPhase::Disconnected;
}

void ConnectionState::drop_session() {
  // Replacing the alternative destroys the session, so pointers taken from session() before this
  // call dangle.
  if (std::holds_alternative<Connected>(value)) value = Disconnected{};
}

const ConnectedSession* ConnectionState::session() const {
  const auto* connected = std::get_if<Connected>(&value);
  // Points into this state and is null unless it is Connected.
  return connected ? &connected->session : nullptr;
}

}  // namespace tessarin_core::connection
