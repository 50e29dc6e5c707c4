#pragma once

// The registry of IQ waiters: a task that sends an IQ and awaits its answer registers a
// one-shot channel under the IQ's id first, and removes it when it stops waiting. Both are sent
// without waiting for a reply.

#include <optional>
#include <string>

#include "rt/oneshot.hpp"
#include "tessarin_session/actor/ops/iq_outcome.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::messages {

struct RegisterIqWaiter {
  std::string id;
  rt::oneshot::Sender<ops::IqOutcome> tx;
  // The request's `to`: only an answer from there settles the waiter (none: the own account,
  // which answers without `from`, from the own bare JID or from its domain).
  std::optional<xmpp::Jid> to;
};

struct RemoveIqWaiter {
  std::string id;
};

}  // namespace tessarin_session::actor::messages
