#include "tessarin_proto/ops/muc.hpp"

#include <algorithm>
#include <utility>

#include "tessarin_data/db/disco.hpp"

namespace tessarin_proto::ops::muc {

std::uint8_t room_privacy_from_features(const std::vector<std::string>& features) {
  auto has = [&](std::string_view feature) {
    return std::ranges::find(features, feature) != features.end();
  };
  if (has("muc_membersonly")) return kRoomMembersOnly;
  if (has("muc_public")) return kRoomPublic;
  return kRoomPrivacyUnknown;
}

rt::Task<std::uint8_t> cached_room_privacy(tessarin_data::db::Pool pool, std::string room) {
  auto reading = tessarin_data::db::disco::cached_features(std::move(pool), std::move(room), "");
  auto features = co_await std::move(reading);
  if (!features) co_return kRoomPrivacyUnknown;
  co_return room_privacy_from_features(*features);
}

}  // namespace tessarin_proto::ops::muc
