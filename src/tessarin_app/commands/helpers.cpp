/*
 * Implements a one-way cancellation flag on a watch channel whose sender is shared by the token's
 * copies, and builds the payload of a failed download. Cancelling writes true into the channel; a
 * waiter subscribes, reads the value and sleeps until it changes.
 */
#include "tessarin_app/commands/helpers.hpp"

namespace tessarin_app::commands::helpers {

CancellationToken::CancellationToken() : state_(std::make_shared<rt::watch::Sender<bool>>(false)) {}

void CancellationToken::cancel() const {
  state_->send_modify([](bool& cancelled) { cancelled = true; });
}

bool CancellationToken::is_cancelled() const {
  return *state_->borrow();
}

rt::Task<void> CancellationToken::cancelled() const {
  // The receiver holds the state; the sender lives as long as this token's copy in the frame.
  auto state = state_;
  auto changes = state->subscribe();
  // The value is read before the first wait, so a token cancelled earlier ends the loop without
  // suspending.
  while (!*changes.borrow_and_update()) {
    // A failed wait also completes the task, without the flag having been read as true.
    if (!co_await changes.changed()) co_return;
  }
}

tessarin_core::models::DownloadMediaPayload download_failure(tessarin_core::models::ChatId chat_id,
                                                             std::string message_id,
                                                             std::string text,
                                                             std::string media_path) {
  return {.chat_id = std::move(chat_id),
          .message = std::move(text),
          .message_id = std::move(message_id),
          .media_path = std::move(media_path),
          .success = false};
}

}  // namespace tessarin_app::commands::helpers
