// Where the account's server takes HTTP uploads, found anew on each request.

#include <string>
#include <utility>

#include "tessarin_session/actor/handlers/services.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

rt::Task<messages::DiscoverHttpUploadService::Reply> discover_upload_service_task(
    tessarin_proto::transport::XmppSender sender, rt::Addr<XmppActor> actor, std::string own_bare) {
  // The requester is kept in this frame because discovery goes on using it across the wait.
  ops::avatars::ActorIqRequester requester(sender, actor);
  auto discovering =
      tessarin_proto::ops::upload::discover_upload_service_info(requester, std::move(own_bare));
  co_return co_await std::move(discovering);
}

}  // namespace

rt::Task<messages::DiscoverHttpUploadService::Reply> Services::handle(
    messages::DiscoverHttpUploadService, ActorContext& ctx) {
  const XmppActor& actor = self();
  // Without a sender the request fails at once and no discovery is started.
  if (!actor.conn.sender) co_return base::fail("not connected");
  // The sender, the actor's address and the own bare JID are handed over as values, so the
  // discovery task does not read the actor's fields while it waits for the server.
  auto discovering =
      discover_upload_service_task(*actor.conn.sender, ctx.address(), actor.current_own_bare());
  co_return co_await std::move(discovering);
}

}  // namespace tessarin_session::actor::handlers
