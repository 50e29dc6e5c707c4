#pragma once

// The own presence and client state, and the attention request to a contact. All but the
// stored-presence query are sent without waiting for a reply.

#include <string>

#include "tessarin_core/enums.hpp"

namespace tessarin_app::commands::messages {

struct SendPresenceRequested {
  bool available = false;
};

// The chat's bare JID.
struct SendAttentionRequested {
  std::string chat;
};

struct SetClientActiveRequested {
  bool active = false;
};

struct SetSelfPresenceRequested {
  tessarin_core::enums::Availability availability = tessarin_core::enums::Availability::Online;
  std::string status;
};

// The own presence as last stored.
struct SelfPresence {
  tessarin_core::enums::Availability availability = tessarin_core::enums::Availability::Online;
  std::string status;

  bool operator==(const SelfPresence&) const = default;
};

struct RequestSelfPresence {
  using Reply = SelfPresence;
};

}  // namespace tessarin_app::commands::messages
