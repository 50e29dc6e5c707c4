#pragma once

// A room's rejection of an own stanza with a wait-type policy-violation error. Part of
// tessarin_core::models (include "tessarin_core/models.hpp").

#include <cstdint>
#include <string>

#include "xmpp/jid.hpp"

namespace tessarin_core::models {

struct MucWaitPolicyViolation {
  // What the rejected stanza carried.
  enum class Kind : std::uint8_t { Body = 0, ChatState = 1, OtherPayload = 2, Nothing = 3 };

  xmpp::BareJid room;
  // Empty when the error message had no id.
  std::string message_id;
  std::string origin_id;
  // The error text to show.
  std::string text;
  Kind kind = Kind::Nothing;

  bool operator==(const MucWaitPolicyViolation&) const = default;
};

}  // namespace tessarin_core::models
