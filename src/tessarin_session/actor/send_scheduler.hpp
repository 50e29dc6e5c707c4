#pragma once

// How the session actor reaches the per-chat send actor (MessageSendActor): the live
// connection context it hands over when a stream comes online, and the order to drop it. The
// send actor itself comes with the outbound messaging work; until then nothing answers these.

#include <optional>
#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/transport.hpp"

namespace tessarin_session::actor::send_scheduler {

// The connection context of a live stream; the send actor starts its queued chats with it.
struct SetSendContext {
  tessarin_proto::transport::XmppSender sender;
  std::string own_bare_jid;
  std::optional<std::string> sm_stream_id;
};

// Drops the connection context and hands every queued command back to the session actor.
struct ClearSendContext {};

// The send actor as the session actor sees it.
struct SendActorLink {
  rt::Recipient<SetSendContext> set_context;
  rt::Recipient<ClearSendContext> clear_context;

  template <class A>
  static SendActorLink of(const rt::Addr<A>& actor) {
    return SendActorLink{rt::Recipient<SetSendContext>(actor),
                         rt::Recipient<ClearSendContext>(actor)};
  }
};

}  // namespace tessarin_session::actor::send_scheduler
