#pragma once

// Changes to one chat that are announced without the whole chat record: its group-chat
// metadata, its encryption and a sender's photo. Part of tessarin_core::models.

#include <optional>
#include <string>

#include "tessarin_core/models/ids.hpp"

namespace tessarin_core::models {

// Metadata of a chat announced by the group-chat flows. Absent texts leave the stored value.
struct ChatMetadataUpdate {
  ChatId chat_id;
  std::optional<std::string> name;
  std::optional<std::string> photo;
  std::optional<std::string> room_title;
  std::optional<std::string> room_subject;
  std::optional<std::string> room_description;
  std::optional<std::string> room_nick;
  bool is_group = false;
  bool discovered = false;
  // Present while a group is being set up (true: its join is pending) and once it is set up
  // (false).
  std::optional<bool> group_state;

  bool operator==(const ChatMetadataUpdate&) const = default;
};

// A chat's encryption changed.
struct ChatEncryptionUpdate {
  std::string chat_id;
  // "plaintext", "omemo2" or "omemo_legacy".
  std::string mode;
  std::string namespace_;
  // "active" or "disabled".
  std::string state;

  bool operator==(const ChatEncryptionUpdate&) const = default;
};

// An entity's shown avatar changed.
struct SenderPhotoUpdate {
  // A bare JID, or a room occupant's nick.
  std::string jid;
  // The avatar's file URL; empty when the avatar was removed.
  std::string photo;
  // The room, for an occupant's photo.
  std::optional<std::string> muc_jid;

  bool operator==(const SenderPhotoUpdate&) const = default;
};

}  // namespace tessarin_core::models
