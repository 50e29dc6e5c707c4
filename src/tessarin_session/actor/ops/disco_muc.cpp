// Whether an entity is a group-chat room, as the contact commands ask before adding one.

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/ops/liveness.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/ops/liveness.hpp"

namespace tessarin_session::actor::ops::liveness {

namespace {

constexpr std::string_view kMucFeature = "http://jabber.org/protocol/muc";

// Either sign is enough: the group-chat feature, or an identity of category "conference" whatever
// its type.
bool disco_shows_room(const tessarin_proto::ops::liveness::DiscoInfoResult& info) {
  return std::ranges::find(info.features, kMucFeature) != info.features.end() ||
         std::ranges::any_of(info.identities, [](const auto& identity) {
           return identity.category == "conference";
         });
}

}  // namespace

// Gives three answers: true or false once there is disco info to judge, and none when the lookup
// failed or brought no info, so that a caller can tell "not a room" from "not known".
rt::Task<std::optional<bool>> disco_is_muc(tessarin_proto::transport::XmppSender sender,
                                           rt::Addr<XmppActor> actor, std::string entity) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  std::optional<tessarin_data::db::Pool> cache;
  // A database that does not open is no failure here: the lookup then runs without a cache.
  if (pool) cache = std::move(*pool);
  // The requester borrows both parameters, which stay alive in this coroutine's frame until the
  // lookup has been awaited.
  avatars::ActorIqRequester requester(sender, actor);
  auto looking = tessarin_proto::ops::liveness::cached_or_live_disco(
      requester, std::move(cache), entity,
      tessarin_proto::ops::liveness::DiscoCachePolicy::CacheFirst);
  auto info = co_await std::move(looking);
  if (!info) {
    base::log::debug(tessarin_proto::ops::liveness::kLivenessLogTarget,
                     "muc classify disco for {} failed: {}", entity, info.error().to_string());
    co_return std::nullopt;
  }
  if (!*info) co_return std::nullopt;
  co_return disco_shows_room(**info);
}

}  // namespace tessarin_session::actor::ops::liveness
