#pragma once

// What push notifications need of the server and of the push service. Part of
// tessarin_core::models.

namespace tessarin_core::models {

struct PushPreconditionResult {
  // The server offers push (XEP-0357).
  bool server_supports_push = false;
  // The configured push service answered.
  bool push_service_responds = false;

  bool operator==(const PushPreconditionResult&) const = default;
};

}  // namespace tessarin_core::models
