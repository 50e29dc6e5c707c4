#pragma once

// Whether the stream still carries traffic: recent inbound activity, or an answered ping
// (XEP-0199) to the own server. Part of tessarin_session::actor::ops.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/actor.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::ops::liveness {

inline constexpr std::string_view kLogTarget = "tessarin_session::actor::ops::liveness";
inline constexpr auto kPingLimit = std::chrono::seconds(5);
inline constexpr auto kPingPause = std::chrono::seconds(2);
inline constexpr int kPingAttempts = 4;
// Inbound traffic younger than this proves the stream without a ping.
inline constexpr std::int64_t kRecentActivitySeconds = 30;

// False without a sender or with a target that is no JID. Otherwise up to four attempts, 2 s
// apart: each first takes inbound traffic stamped less than 30 s ago as proof (when
// `use_activity`), else pings the target and counts any answer within 5 s (a result, an error,
// or the session's cancellation of its waiters) as proof.
rt::Task<bool> connection_seems_alive(std::optional<tessarin_proto::transport::XmppSender> sender,
                                      std::string target, rt::Addr<XmppActor> actor,
                                      std::shared_ptr<std::atomic<std::uint64_t>> last_inbound_at,
                                      bool use_activity);

// Whether `entity` is a group-chat room, from its disco#info (the cached one first, else asked
// and cached): yes with the feature "http://jabber.org/protocol/muc" or an identity of category
// "conference", no otherwise, unknown when the lookup fails or brings nothing.
rt::Task<std::optional<bool>> disco_is_muc(tessarin_proto::transport::XmppSender sender,
                                           rt::Addr<XmppActor> actor, std::string entity);

}  // namespace tessarin_session::actor::ops::liveness
