#include "tessarin_proto/ops/muc.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_data/db/disco.hpp"

namespace tessarin_proto::ops::muc {

RoomPrivacy room_privacy_from_features(const std::vector<std::string>& features) {
  auto has = [&](std::string_view feature) {
    return std::ranges::find(features, feature) != features.end();
  };
  if (has("muc_membersonly")) return RoomPrivacy::MembersOnly;
  if (has("muc_public")) return RoomPrivacy::Public;
  return RoomPrivacy::Unknown;
}

rt::Task<RoomPrivacy> cached_room_privacy(tessarin_data::db::Pool pool, std::string room) {
  auto reading = tessarin_data::db::disco::cached_features(std::move(pool), std::move(room), "");
  auto features = co_await std::move(reading);
  if (!features) co_return RoomPrivacy::Unknown;
  co_return room_privacy_from_features(*features);
}

}  // namespace tessarin_proto::ops::muc
