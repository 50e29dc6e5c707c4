#pragma once

// A session request raced against the command actor's cancellation token, as the presence,
// roster and blocking commands send them.

#include <optional>
#include <utility>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_app/commands/helpers.hpp"

namespace tessarin_app::commands {

// The session's reply; the mailbox error when the session actor is gone; none when the token
// was cancelled first.
template <class M>
rt::Task<std::optional<base::Result<rt::reply_t<M>>>> cancellable_session_request(
    rt::Recipient<M> session, helpers::CancellationToken cancel, M message) {
  auto request = session.send(std::move(message));
  co_return co_await helpers::cancelled_or(std::move(cancel), std::move(request));
}

// The same for a change whose outcome nobody reads: sent, awaited and dropped.
template <class M>
rt::Task<void> session_request_dropping_reply(rt::Recipient<M> session,
                                              helpers::CancellationToken cancel, M message) {
  auto request =
      cancellable_session_request(std::move(session), std::move(cancel), std::move(message));
  (void)co_await std::move(request);
}

}  // namespace tessarin_app::commands
