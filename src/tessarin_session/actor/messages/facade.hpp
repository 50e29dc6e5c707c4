#pragma once

// Session actor messages that the session client forwards for the application layer: the
// displayed marker of the delivery tracking, the room queries of the group-chat commands, and
// the account services' discovery, avatar and language requests. Their handlers come with
// those subsystems.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/room.hpp"
#include "tessarin_proto/ops/liveness.hpp"

namespace tessarin_session::actor::messages {

// The user has read the chat up to the message (its uid, stanza id or origin id).
struct MarkDisplayed {
  tessarin_core::models::ChatId chat;
  std::string account;
  std::string message_id;

  using Reply = tessarin_core::controller::SimpleResponse;
};

// Which roles of the room may use group mentions; `use_cache`: a stored row may answer.
struct FetchRoomMentionPermissions {
  std::string room;
  bool use_cache = false;

  using Reply = std::optional<tessarin_core::models::RoomMentionPermissions>;
};

// The stored information of each room, by room JID.
struct ResolveMucRoomInfo {
  std::vector<std::string> rooms;

  using Reply = std::map<std::string, tessarin_core::models::MucRoomInfo>;
};

// The entity's disco#info through the cache, as the policy says.
struct DiscoInfo {
  std::string jid;
  tessarin_proto::ops::liveness::DiscoCachePolicy policy =
      tessarin_proto::ops::liveness::DiscoCachePolicy::CacheFirst;

  using Reply = base::Result<std::optional<tessarin_proto::ops::liveness::DiscoInfoResult>>;
};

// The avatar file URL of each contact, by JID.
struct FetchContactAvatars {
  std::vector<std::string> jids;

  using Reply = std::map<std::string, std::string>;
};

// Fetches and stores the avatar of a contact, or of a room.
struct FetchAvatar {
  std::string jid;
  bool is_room = false;
};

// Fetches and records the languages of the contact's vCard.
struct FetchContactLanguages {
  std::string jid;
};

// Publishes the image file at `path` as the own avatar; an empty path removes it.
struct SetOwnAvatar {
  std::string path;
};

// Publishes the user's language.
struct PublishOwnLanguage {
  std::string language;
};

// Sets the room's avatar from the image file at `path`; an empty path removes it.
struct SetRoomAvatar {
  std::string room;
  std::string path;
};

}  // namespace tessarin_session::actor::messages
