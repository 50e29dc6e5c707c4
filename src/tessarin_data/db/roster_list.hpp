#pragma once

// The contact directory as lists: every roster contact of an account and every bookmarked group
// chat, each with its avatar file URL, ordered by JID (byte order). Part of
// tessarin_data::db::roster.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::roster {

// One roster contact.
struct ContactRow {
  std::string jid;
  // The first non-empty of the local nick, the roster name and the published nick; '' if none.
  std::string display_name;
  std::string local_nick;
  // '' when it has no avatar or the lookup failed.
  std::string avatar_url;

  bool operator==(const ContactRow&) const = default;
};

// One bookmarked group chat, with the state of its chat row (defaults without one).
struct GroupRow {
  std::string room_jid;
  std::string nick;
  bool autojoin = false;
  // The chat's name when it is not empty, else the bookmark's.
  std::string name;
  // '' when it has no avatar or the lookup failed.
  std::string avatar_url;
  std::string room_subject;
  bool muc_connected = false;
  bool muc_syncing = false;
  bool room_join_pending = false;
  // None when unset or not one of the known words.
  std::optional<tessarin_core::enums::NotificationSetting> notification_setting;

  bool operator==(const GroupRow&) const = default;
};

// Fails only when the roster (bookmark) query fails.
rt::Task<base::Result<std::vector<ContactRow>>> load_contacts(Pool pool, std::string account);
rt::Task<base::Result<std::vector<GroupRow>>> load_groups(Pool pool, std::string account);

}  // namespace tessarin_data::db::roster
