#pragma once

// The avatar image to use from a user's avatar metadata. Part of tessarin_proto::ops::avatars.

#include <optional>
#include <vector>

#include "xmpp/xep/0084_user_avatar.hpp"

namespace tessarin_proto::ops::avatars {

// The first info without a URL (its data lives in the data node), else the first info;
// nothing for an empty list.
inline std::optional<xmpp::xep::avatar::Info> select_avatar_info(
    std::vector<xmpp::xep::avatar::Info> infos) {
  for (auto& info : infos) {
    if (!info.url) return std::move(info);
  }
  if (infos.empty()) return std::nullopt;
  return std::move(infos.front());
}

}  // namespace tessarin_proto::ops::avatars
