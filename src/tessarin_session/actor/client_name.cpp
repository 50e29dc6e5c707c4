/*
 * Finds the client name of one contact resource and publishes it as a presence update. start
 * copies what the task needs from the actor and spawns it; the task awaits resolve and hands the
 * result to publish. Failures along the way become an empty result, for which nothing is
 * published.
 */
#include "tessarin_session/actor/client_name.hpp"

#include <utility>

#include <SQLiteCpp/Database.h>

#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sql.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/ops/liveness.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::client_name {

rt::Task<std::optional<ResolvedClientName>> resolve(std::string account, std::string bare_jid,
                                                    std::string resource, std::string ver,
                                                    tessarin_proto::transport::XmppSender sender,
                                                    rt::Addr<XmppActor> actor) {
  // Built first, while both parts are still whole; they are moved only into the final result.
  const std::string full_jid = bare_jid + "/" + resource;
  std::optional<std::string> name;
  {
    // The block limits the requester and this pool handle to the name lookup; the presence check
    // below opens its own.
    auto opening = tessarin_data::db::open();
    auto pool = co_await std::move(opening);
    if (!pool) co_return std::nullopt;
    ops::avatars::ActorIqRequester requester(sender, actor);
    auto resolving = tessarin_proto::ops::liveness::resolve_resource_client_name(
        requester, *pool, account, bare_jid, resource, full_jid, ver);
    name = co_await std::move(resolving);
  }
  if (!name) co_return std::nullopt;

  // Resolving may wait for an answer from the contact's client, and the resource can go offline
  // meanwhile. Presence is therefore checked after the name is known; checking earlier could show
  // a departed resource as available.
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::nullopt;
  auto reading = pool->run([&](SQLite::Database& db) -> base::Result<bool> {
    // Only the existence of a row matters, so the query selects a constant. The references
    // captured here stay valid because the coroutine awaits the read before it moves the strings.
    return tessarin_data::db::sql::first(
               db,
               "SELECT 1 FROM contact_presence\n"
               "         WHERE account = ?1 AND jid = ?2 AND "
               "resource = ?3",
               [](SQLite::Statement&) { return true; }, account, bare_jid, resource)
        .has_value();
  });
  auto online = co_await std::move(reading);
  // A failed read and a missing row are treated alike: the name is not reported.
  if (!online || !*online) co_return std::nullopt;
  co_return ResolvedClientName{std::move(bare_jid), std::move(resource), std::move(*name)};
}

void publish(const rt::Addr<tessarin_proto::events::EventBus>& bus,
             const std::optional<ResolvedClientName>& resolved) {
  // Lets the task pass on its result without checking it.
  if (!resolved) return;
  bus.do_send(tessarin_proto::events::PublishEvent::from(
      tessarin_proto::events::PresenceUpdated{tessarin_core::models::PresenceUpdate{
          .jid = resolved->jid,
          .resource = resolved->resource,
          .status = "available",
          .client_name = resolved->client_name,
      }}));
}

namespace {

rt::Task<void> resolve_client_name_and_publish(std::string account, std::string bare_jid,
                                               std::string resource, std::string ver,
                                               tessarin_proto::transport::XmppSender sender,
                                               rt::Addr<XmppActor> actor,
                                               rt::Addr<tessarin_proto::events::EventBus> bus) {
  auto resolving = resolve(std::move(account), std::move(bare_jid), std::move(resource),
                           std::move(ver), std::move(sender), std::move(actor));
  std::optional<ResolvedClientName> resolved = co_await std::move(resolving);
  publish(bus, resolved);
}

}  // namespace

void start(XmppActor& actor, ActorContext& ctx, std::string account, std::string bare_jid,
           std::string resource, std::string ver) {
  // Without an outbound handle there is nobody to ask. The task gets its own copy of the handle,
  // so a later reset of the actor's one does not leave it with a dangling reference.
  if (!actor.conn.sender) return;
  (void)ctx.spawn(resolve_client_name_and_publish(std::move(account), std::move(bare_jid),
                                                  std::move(resource), std::move(ver),
                                                  *actor.conn.sender, ctx.address(), actor.bus));
}

}  // namespace tessarin_session::actor::client_name
