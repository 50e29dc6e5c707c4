#pragma once

// The session's operations that tasks and handlers run against the live connection: the IQ
// round trip (a waiter registered with the session actor, the stanza queued, the answer awaited
// for at most 15 s), the check that an archive flow's connection is still current, and the
// reconnect of the account that should be connected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/ops/iq_outcome.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::ops {

inline constexpr std::string_view kLogTarget = "tessarin_session::actor::ops";
inline constexpr auto kIqRoundTripLimit = std::chrono::seconds(15);

// Registers a waiter for `id` (the stanza's id), queues the stanza and waits for its answer:
// the result's payload, or the IqError (an error answer, "send iq failed: ..." when the owner
// task is gone, "iq waiter dropped", "iq round-trip timed out", or the session's cancellation).
rt::Task<IqOutcome> iq_round_trip_raw(tessarin_proto::transport::XmppSender sender,
                                      rt::Addr<XmppActor> actor, std::string id,
                                      xmpp::Element stanza);
// The same, with the error as a general error value.
rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(
    rt::Addr<XmppActor> actor, tessarin_proto::transport::XmppSender sender, std::string id,
    xmpp::Element stanza);
// Whether the connection `epoch` is still the session's live one; false when the actor is gone.
rt::Task<bool> mam_session_still_current(rt::Addr<XmppActor> actor, std::uint64_t epoch);
// Connects the account in use again (ConnectAccount with `force_fresh`), unless the user
// logged out explicitly or none is stored.
rt::Task<void> suspend_reconnect_now(rt::Addr<XmppActor> actor, bool force_fresh);

// Posts the waiter's registration; the IQ's `to` is the sender that may answer it. The
// returned receiver gives the outcome.
rt::oneshot::Receiver<IqOutcome> register_iq_waiter(const rt::Addr<XmppActor>& actor,
                                                    const std::string& id,
                                                    const xmpp::Element& stanza);

}  // namespace tessarin_session::actor::ops
