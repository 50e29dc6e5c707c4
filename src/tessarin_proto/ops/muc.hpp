#pragma once

// What the cached service discovery of a room tells about it. Module tessarin_proto::ops::muc.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/transport.hpp"
#include "xmpp/xep/0030_disco.hpp"

namespace tessarin_proto::ops::muc {

// Who may join a room; the values are the numbers other layers store and compare.
enum class RoomPrivacy : std::uint8_t { Public = 0, MembersOnly = 1, Unknown = 2 };

// MembersOnly when the features list "muc_membersonly", else Public for "muc_public", else
// Unknown.
RoomPrivacy room_privacy_from_features(const std::vector<std::string>& features);

// The privacy of the room from its cached discovery features (the row of the room and the
// empty node); Unknown without a row, with an empty or unreadable list or on a database error.
rt::Task<RoomPrivacy> cached_room_privacy(tessarin_data::db::Pool pool, std::string room);

// Whether the room forwards mentions to its members: the first field of any extension form
// named "muc#roominfo_forwardmentions" or "muc#roomconfig_forwardmentions" ("true" or "1" after
// trimming: yes); none when no form says or the field has no value.
std::optional<bool> room_forward_mentions_from_disco(const xmpp::xep::disco::DiscoInfo& info);

// Asks the room for its members, admins and owners, one list after another, and stores the
// distinct bare JIDs other than the account as its members. A list that cannot be had is logged
// and skipped.
rt::Task<void> fetch_and_store_muc_members(transport::IqRequester& requester,
                                           tessarin_data::db::Pool pool, std::string account,
                                           std::string room);

}  // namespace tessarin_proto::ops::muc
