#pragma once

// The own avatar as the presence announces it. Part of tessarin_session::actor::ops.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/task.hpp"

namespace tessarin_session::actor::ops::avatars {

// The SHA-1 of the avatar stored for the own bare JID, decoded from its hexadecimal hash; none
// when no hash is stored, it is no 20-byte hexadecimal hash, or the database fails.
rt::Task<std::optional<std::array<std::uint8_t, 20>>> own_presence_photo_hash(
    std::string own_bare_jid);

}  // namespace tessarin_session::actor::ops::avatars
