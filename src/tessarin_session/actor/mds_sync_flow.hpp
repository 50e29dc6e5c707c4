#pragma once

// The displayed-marker synchronisation (XEP-0490) that a new stream starts: fetch the own
// node's items and apply each read position to its chat. The flow comes with the archive work;
// until then a run finds no items.

#include <cstddef>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"

namespace tessarin_session::actor::mds_sync_flow {

struct MdsSyncOutcome {
  struct Applied {
    std::size_t applied = 0;
    std::size_t pending = 0;
  };
  struct NoItems {};
  std::variant<Applied, NoItems> value;
};

class MdsSyncFlow {
 public:
  MdsSyncFlow(tessarin_proto::transport::XmppSender sender, rt::Addr<XmppActor> actor,
              rt::Addr<tessarin_proto::events::EventBus> bus, std::string own_bare_jid);

  rt::Task<base::Result<MdsSyncOutcome>> execute();

 private:
  tessarin_proto::transport::XmppSender sender_;
  rt::Addr<XmppActor> actor_;
  rt::Addr<tessarin_proto::events::EventBus> bus_;
  std::string own_bare_jid_;
};

}  // namespace tessarin_session::actor::mds_sync_flow
