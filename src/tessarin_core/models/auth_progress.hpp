#pragma once

// One step of the sign-in progress. Part of tessarin_core::models.

#include <string>

namespace tessarin_core::models {

struct AuthProgressEvent {
  double timestamp = 0.0;
  // "error" for a failed step.
  std::string level;
  std::string source;
  std::string message;

  bool operator==(const AuthProgressEvent&) const = default;
};

}  // namespace tessarin_core::models
