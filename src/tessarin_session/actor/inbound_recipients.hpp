#pragma once

// Where the inbound executor sends the requests whose handlers belong to other parts of the
// session (room joins, occupant avatar fetches, service discovery, avatar downloads). Absent: the
// request is dropped with a debug line, and a discovery counts as answered with nothing.

#include <optional>

#include "rt/actor.hpp"
#include "tessarin_session/actor/messages/room_requests.hpp"

namespace tessarin_session::actor {

struct InboundRecipients {
  std::optional<rt::Recipient<messages::JoinMuc>> join_muc;
  std::optional<rt::Recipient<messages::DrainMucAvatarQueue>> drain_muc_avatars;
  std::optional<rt::Recipient<messages::DiscoInfo>> disco_info;
  std::optional<rt::Recipient<messages::FetchAvatarBytes>> fetch_avatar;
};

}  // namespace tessarin_session::actor
