#include "tessarin_core/models/feedback.hpp"

#include "tessarin_core/time.hpp"

namespace tessarin_core::models {

ClientFeedbackBuilder ClientFeedbackBuilder::with_action_target(
    enums::ClientFeedbackActionTarget target) && {
  action_target = std::move(target);
  return std::move(*this);
}

ClientFeedback ClientFeedbackBuilder::build() && {
  return ClientFeedback{std::move(chat_id),       std::move(id),   std::move(body), kind, severity,
                        std::move(action_target), time::now_unix()};
}

}  // namespace tessarin_core::models
