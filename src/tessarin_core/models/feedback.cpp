/*
 * Both steps work on an expiring builder and move its feedback onwards, so a named builder needs
 * std::move and is spent afterwards.
 */
#include "tessarin_core/models/feedback.hpp"

#include "tessarin_core/time.hpp"

namespace tessarin_core::models {

ClientFeedbackBuilder ClientFeedbackBuilder::with_action_target(
    enums::ClientFeedbackActionTarget target) && {
  feedback.action_target = std::move(target);
  return std::move(*this);
}

ClientFeedback ClientFeedbackBuilder::build() && {
  // Overwrites a timestamp filled in earlier.
  feedback.timestamp = time::now_unix();
  return std::move(feedback);
}

}  // namespace tessarin_core::models
