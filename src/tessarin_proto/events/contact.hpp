#pragma once

// Events about contacts: presence, roster, subscriptions, blocking, names, attention requests
// and avatars.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat_updates.hpp"
#include "tessarin_core/models/presence.hpp"

namespace tessarin_proto::events {

// How one contact shows after presence changes, for the batched broadcast.
struct ContactPresenceUpdate {
  // The contact's bare JID.
  std::string jid;
  std::string summary;
  tessarin_core::enums::PresenceStatus status = tessarin_core::enums::PresenceStatus::Unknown;
  std::string status_text;
};

struct PresenceUpdated {
  static constexpr std::string_view kName = "PresenceUpdated";
  tessarin_core::models::PresenceUpdate update;
};

struct ContactPresenceBatch {
  static constexpr std::string_view kName = "ContactPresenceBatch";
  std::vector<ContactPresenceUpdate> updates;
};

// The verdict whether an entity is a service.
struct ServiceEntityResolved {
  static constexpr std::string_view kName = "ServiceEntityResolved";
  std::string jid;
  bool is_service = false;
};

// A centred copy of a cached avatar is in place.
struct AvatarNormalized {
  static constexpr std::string_view kName = "AvatarNormalized";
  std::string account;
  // File URLs.
  std::string original_url;
  std::string normalized_url;
};

struct SenderPhotoUpdated {
  static constexpr std::string_view kName = "SenderPhotoUpdated";
  tessarin_core::models::SenderPhotoUpdate update;
};

struct AvatarUpdateFailed {
  static constexpr std::string_view kName = "AvatarUpdateFailed";
  std::string jid;
  std::string reason;
};

struct ContactAdded {
  static constexpr std::string_view kName = "ContactAdded";
  std::string jid;
};

struct ContactAddFailed {
  static constexpr std::string_view kName = "ContactAddFailed";
  std::string jid;
  std::string message;
};

struct ContactRemoved {
  static constexpr std::string_view kName = "ContactRemoved";
  std::string jid;
};

struct ContactBlocked {
  static constexpr std::string_view kName = "ContactBlocked";
  std::string jid;
};

// Empty `jid`: the whole block list was cleared.
struct ContactUnblocked {
  static constexpr std::string_view kName = "ContactUnblocked";
  std::string jid;
};

struct SubscriptionRequested {
  static constexpr std::string_view kName = "SubscriptionRequested";
  // The requester's bare JID.
  std::string jid;
  // The nick offered with the request.
  std::optional<std::string> nick;
};

// A contact asked for the user's attention (XEP-0224).
struct AttentionRequested {
  static constexpr std::string_view kName = "AttentionRequested";
  // The sender's JID.
  std::string chat_id;
  std::string sender_name;
  std::optional<std::string> body;
};

// A contact sent a presence of type subscribed.
struct SubscriptionApproved {
  static constexpr std::string_view kName = "SubscriptionApproved";
  std::string jid;
};

// A contact sent a presence of type unsubscribed.
struct SubscriptionRevoked {
  static constexpr std::string_view kName = "SubscriptionRevoked";
  std::string jid;
};

// A roster name is new or changed.
struct ContactNameUpdated {
  static constexpr std::string_view kName = "ContactNameUpdated";
  std::string jid;
  std::string name;
};

struct ContactPublishedNickUpdated {
  static constexpr std::string_view kName = "ContactPublishedNickUpdated";
  std::string jid;
  std::string nick;
};

}  // namespace tessarin_proto::events
