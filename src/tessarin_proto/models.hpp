#pragma once

// Records of the protocol layer that travel between its operations and their callers.

#include <cstdint>
#include <optional>
#include <string>

#include "tessarin_core/enums.hpp"

namespace tessarin_proto::models {

// What one archive page brought: the times of its first and last archived message (0 when that
// message had no time), whether the expected anchor was on it, how many results were taken up,
// the page's first and last archive ids (empty when absent) and the archive's complete flag.
struct MamSyncResult {
  std::int64_t first_ts = 0;
  std::int64_t last_ts = 0;
  bool anchor_seen = false;
  std::uint32_t count = 0;
  std::string first_id;
  std::string last_id;
  bool complete = false;

  bool operator==(const MamSyncResult&) const = default;
};

// A roster contact as the application lists it.
struct Contact {
  std::string jid;
  // The local nick, else the roster name, else the published nick; '' if none.
  std::string name;
  // File URL of the cached avatar; '' if none.
  std::string photo;

  bool operator==(const Contact&) const = default;
};

// A bookmarked group chat as the application lists it, with the state of its chat.
struct Group {
  std::string jid;
  // The chat's name when it is not empty, else the bookmark's.
  std::string name;
  std::string subject;
  std::string nick;
  // File URL of the cached avatar; '' if none.
  std::string photo;
  bool autojoin = false;
  bool muc_connected = false;
  bool muc_syncing = false;
  bool room_join_pending = false;
  std::optional<tessarin_core::enums::NotificationSetting> notification_setting;

  bool operator==(const Group&) const = default;
};

}  // namespace tessarin_proto::models
