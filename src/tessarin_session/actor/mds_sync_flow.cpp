/*
 * Takes over the sender, both actor addresses and the account's JID when constructed, though a run
 * reads none of them.
 */
#include "tessarin_session/actor/mds_sync_flow.hpp"

#include <utility>

#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::mds_sync_flow {

MdsSyncFlow::MdsSyncFlow(tessarin_proto::transport::XmppSender sender, rt::Addr<XmppActor> actor,
                         rt::Addr<tessarin_proto::events::EventBus> bus, std::string own_bare_jid)
    : sender_(std::move(sender)),
      actor_(std::move(actor)),
      bus_(std::move(bus)),
      own_bare_jid_(std::move(own_bare_jid)) {}

// With no co_await inside, the body goes straight to its end and gives a successful result holding
// NoItems.
rt::Task<base::Result<MdsSyncOutcome>> MdsSyncFlow::execute() {
  co_return MdsSyncOutcome{MdsSyncOutcome::NoItems{}};
}

}  // namespace tessarin_session::actor::mds_sync_flow
