#pragma once

// Events of group-chat rooms: joining, creating, inviting, occupants, room information and
// bookmarks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/models/room.hpp"

namespace tessarin_proto::events {

// Why a room join failed; one byte.
enum class MucJoinFailureKind : std::uint8_t {
  // May be retried.
  Transient = 0,
  // The room or server refused; the rejoin sweep does not retry it.
  Denied = 1,
  // The nickname is taken.
  NickConflict = 2,
};

// Occupant roles and affiliations (XEP-0045).
enum class MucRole : std::uint8_t { Moderator, Participant, Visitor, None };
enum class MucAffiliation : std::uint8_t { Owner, Admin, Member, Outcast, None };

// One change of a room's occupant list.
struct MucOccupantChange {
  std::string nick;
  // False when the occupant left.
  bool present = false;
  MucRole role = MucRole::None;
  MucAffiliation affiliation = MucAffiliation::None;
};

// A room accepted an own message with a body.
struct MucBodySent {
  static constexpr std::string_view kName = "MucBodySent";
  std::string room_jid;
  // Unix seconds.
  std::int64_t sent_at = 0;
};

// The room refused an own message under its waiting policy.
struct MucWaitPolicyNotice {
  static constexpr std::string_view kName = "MucWaitPolicyNotice";
  std::string room_jid;
  // The server's text.
  std::string message;
};

struct MucRoomInfoUpdated {
  static constexpr std::string_view kName = "MucRoomInfoUpdated";
  // The room's bare JID.
  std::string chat_id;
  tessarin_core::models::MucRoomInfo info;
};

struct MucSubjectUpdated {
  static constexpr std::string_view kName = "MucSubjectUpdated";
  std::string chat_id;
  // Possibly empty.
  std::string subject;
};

struct MucJoinBegin {
  static constexpr std::string_view kName = "MucJoinBegin";
  std::string chat_id;
  std::string name;
};

// The room confirmed the own occupant.
struct MucSelfPresence {
  static constexpr std::string_view kName = "MucSelfPresence";
  std::string chat_id;
  // The own nick.
  std::string nick;
};

struct MucJoined {
  static constexpr std::string_view kName = "MucJoined";
  std::string chat_id;
  std::string name;
};

struct MucJoinFailed {
  static constexpr std::string_view kName = "MucJoinFailed";
  std::string chat_id;
  // A display name; may be empty.
  std::string name;
  std::string message;
  MucJoinFailureKind failure = MucJoinFailureKind::Transient;
};

// Whether a JID is a group-chat room, as service discovery tells.
struct EntityClassified {
  static constexpr std::string_view kName = "EntityClassified";
  std::string jid;
  bool is_muc = false;
  bool ok = false;
  bool known = false;
};

struct GroupCreateBegin {
  static constexpr std::string_view kName = "GroupCreateBegin";
  std::string chat_id;
  std::string name;
};

struct GroupCreated {
  static constexpr std::string_view kName = "GroupCreated";
  std::string chat_id;
  std::string name;
};

struct GroupCreateFailed {
  static constexpr std::string_view kName = "GroupCreateFailed";
  // Empty when no room exists yet.
  std::string chat_id;
  std::string name;
  std::string message;
};

struct GroupInviteBegin {
  static constexpr std::string_view kName = "GroupInviteBegin";
  std::string chat_id;
};

struct GroupInvited {
  static constexpr std::string_view kName = "GroupInvited";
  std::string chat_id;
};

struct GroupInviteFailed {
  static constexpr std::string_view kName = "GroupInviteFailed";
  std::string chat_id;
  std::string message;
};

struct MucConnectionChanged {
  static constexpr std::string_view kName = "MucConnectionChanged";
  std::string chat_id;
  bool connected = false;
};

struct MucNickChanged {
  static constexpr std::string_view kName = "MucNickChanged";
  std::string chat_id;
};

struct MucNotificationSettingChanged {
  static constexpr std::string_view kName = "MucNotificationSettingChanged";
  std::string chat_id;
};

struct MucOccupantsChanged {
  static constexpr std::string_view kName = "MucOccupantsChanged";
  // The room's bare JID.
  std::string chat_id;
  std::vector<MucOccupantChange> changes;
};

// A room's join-time archive catch-up started or ended.
struct MucSyncStateChanged {
  static constexpr std::string_view kName = "MucSyncStateChanged";
  std::string chat_id;
  bool syncing = false;
};

// Automatic room joins started or ended.
struct MucAutojoinProgress {
  static constexpr std::string_view kName = "MucAutojoinProgress";
  bool in_progress = false;
};

struct MucLeft {
  static constexpr std::string_view kName = "MucLeft";
  std::string room_jid;
};

struct MucRemoved {
  static constexpr std::string_view kName = "MucRemoved";
  std::string room_jid;
};

struct BookmarkUpdated {
  static constexpr std::string_view kName = "BookmarkUpdated";
  std::string room_jid;
};

}  // namespace tessarin_proto::events
