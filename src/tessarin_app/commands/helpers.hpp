#pragma once

// What the command actor's handlers share: the cancellation token that the background detach
// cancels, and the race of an awaited request against it. Module tessarin_app::commands::helpers.
//
//   auto cancel = actor.request_cancel;               // cloned when the command arrives
//   auto request = session.send(GetSessionStatus{});  // named: GCC 12 and co_await temporaries
//   std::optional<base::Result<SessionStatus>> reply =
//       co_await cancelled_or(cancel, std::move(request));
//   if (!reply) ...                                   // cancelled first

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/executor.hpp"
#include "rt/race.hpp"
#include "rt/watch.hpp"
#include "tessarin_core/models/payloads.hpp"

namespace tessarin_app::commands::helpers {

// A cancellation signal shared by copies: cancel() from any copy wakes every task waiting in
// cancelled(), and a wait that starts after the cancellation ends at once. A token, once
// cancelled, stays cancelled; the command actor replaces it with a fresh one.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes when the token is cancelled (at once when it is already).
  rt::Task<void> cancelled() const;

 private:
  std::shared_ptr<rt::watch::Sender<bool>> state_;
};

// Awaits whichever ends first: the token's cancellation (none) or `work` (its outcome; for a
// request, the reply or the mailbox error). The losing side is cancelled and has unwound when
// this returns.
template <class T>
rt::Task<std::optional<T>> cancelled_or(CancellationToken token, rt::Task<T> work) {
  std::optional<T> outcome;
  auto kept = rt::keep(std::move(work), outcome);
  auto cancelled = token.cancelled();
  const std::size_t first = co_await rt::first_of(std::move(kept), std::move(cancelled));
  if (first != 0) co_return std::nullopt;
  co_return outcome;
}

// The answer of a media download that failed: `text` is its message, `media_path` the path the
// message had.
tessarin_core::models::DownloadMediaPayload download_failure(tessarin_core::models::ChatId chat_id,
                                                             std::string message_id,
                                                             std::string text,
                                                             std::string media_path);

}  // namespace tessarin_app::commands::helpers
