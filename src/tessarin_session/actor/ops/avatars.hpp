#pragma once

// The own avatar as the presence announces it, and the session's IQ requester, through which
// the protocol operations run their IQs. Part of tessarin_session::actor::ops.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::ops::avatars {

// Runs each IQ as the session's round trip (ops::iq_round_trip, at most 15 s) over the borrowed
// outbound handle and session address; made on the spot and never outliving what it borrows.
class ActorIqRequester final : public tessarin_proto::transport::IqRequester {
 public:
  ActorIqRequester(const tessarin_proto::transport::XmppSender& sender,
                   const rt::Addr<XmppActor>& actor)
      : sender_(sender), actor_(actor) {}

  rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(std::string id,
                                                                     xmpp::Element iq) override;

 private:
  const tessarin_proto::transport::XmppSender& sender_;
  const rt::Addr<XmppActor>& actor_;
};

// The SHA-1 of the avatar stored for the own bare JID, decoded from its hexadecimal hash; none
// when no hash is stored, it is no 20-byte hexadecimal hash, or the database fails.
rt::Task<std::optional<std::array<std::uint8_t, 20>>> own_presence_photo_hash(
    std::string own_bare_jid);

}  // namespace tessarin_session::actor::ops::avatars
