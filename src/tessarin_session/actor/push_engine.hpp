#pragma once

// What the push-registration handlers need of a live session: the outbound handle, the
// session actor's address and the own bare JID.

#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::push_engine {

struct PushCtx {
  tessarin_proto::transport::XmppSender sender;
  rt::Addr<XmppActor> actor;
  std::string own_bare_jid;
};

}  // namespace tessarin_session::actor::push_engine
