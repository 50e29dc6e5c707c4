#pragma once

// An incoming presence subscription request that waits for the user's answer. Part of
// tessarin_core::models.

#include <string>

#include "xmpp/jid.hpp"

namespace tessarin_core::models {

struct PendingSubscription {
  xmpp::BareJid jid;
  // The nickname given with the request; empty when none was.
  std::string nick;

  bool operator==(const PendingSubscription&) const = default;
};

}  // namespace tessarin_core::models
