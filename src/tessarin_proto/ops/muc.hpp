#pragma once

// Group-chat facts read from what service discovery cached. Module tessarin_proto::ops::muc.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/task.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_proto::ops::muc {

// How open a room is, as its features tell.
inline constexpr std::uint8_t kRoomPublic = 0;
inline constexpr std::uint8_t kRoomMembersOnly = 1;
inline constexpr std::uint8_t kRoomPrivacyUnknown = 2;

// Members-only when "muc_membersonly" is among the features, else public with "muc_public",
// else unknown.
std::uint8_t room_privacy_from_features(const std::vector<std::string>& features);

// The privacy of the room's cached disco#info (empty node); unknown without a row, without
// features or on a database error.
rt::Task<std::uint8_t> cached_room_privacy(tessarin_data::db::Pool pool, std::string room);

}  // namespace tessarin_proto::ops::muc
