#pragma once

// Local feedback messages: what happened on this device (an encryption change, a device to
// review, a blocked send, ...), shown in a chat. Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

struct ClientFeedback {
  ChatId chat_id;
  std::string id;
  std::string body;
  enums::ClientFeedbackKind kind = enums::ClientFeedbackKind::Generic;
  enums::ClientFeedbackSeverity severity = enums::ClientFeedbackSeverity::Quiet;
  std::optional<enums::ClientFeedbackActionTarget> action_target;
  // When it was built, Unix seconds.
  std::int64_t timestamp = 0;

  bool operator==(const ClientFeedback&) const = default;
};

// A feedback being filled where it is created (the id made with time::unique_id), then built;
// its timestamp is set by build().
struct ClientFeedbackBuilder {
  ClientFeedback feedback;

  // Replaces any action target set before; calls chain.
  ClientFeedbackBuilder with_action_target(enums::ClientFeedbackActionTarget target) &&;
  // The feedback, stamped with time::now_unix().
  ClientFeedback build() &&;
};

}  // namespace tessarin_core::models
