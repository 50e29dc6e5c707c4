#pragma once

// Events about messages: received, queued, changed, confirmed, failed, and history pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_core/models/message_updates.hpp"
#include "tessarin_core/models/room.hpp"

namespace tessarin_proto::events {

struct MessageReceived {
  static constexpr std::string_view kName = "MessageReceived";
  tessarin_core::models::XmppMessage message;
};

struct LinkMetadataReceived {
  static constexpr std::string_view kName = "LinkMetadataReceived";
  std::string chat_id;
  std::string message_id;
  tessarin_core::models::LinkMetadata metadata;
};

// A batch of history rows for an open chat.
struct MessageHistoryReceived {
  static constexpr std::string_view kName = "MessageHistoryReceived";
  std::vector<tessarin_core::models::XmppMessage> messages;
  std::vector<std::string> mention_nicks;
  std::optional<std::vector<tessarin_core::models::OccupantMentionIdentity>> mention_identities;
};

// The archive is being queried for a chat.
struct MessageHistoryServerFetchStarted {
  static constexpr std::string_view kName = "MessageHistoryServerFetchStarted";
  std::string chat_id;
};

// The local echo of an outgoing message just accepted.
struct LocalMessageQueued {
  static constexpr std::string_view kName = "LocalMessageQueued";
  tessarin_core::models::XmppMessage message;
};

// The body, caption, link preview or translations of a stored message changed; a correction
// comes under the id of the message it replaces.
struct MessageContentUpdated {
  static constexpr std::string_view kName = "MessageContentUpdated";
  tessarin_core::models::XmppMessage message;
};

// The message was merged into another one and is no longer shown on its own.
struct MessageAttached {
  static constexpr std::string_view kName = "MessageAttached";
  std::string chat_id;
  std::string message_id;
};

struct MessageSendStatusUpdated {
  static constexpr std::string_view kName = "MessageSendStatusUpdated";
  std::string chat_id;
  std::string message_id;
  tessarin_core::enums::SendStatus status = tessarin_core::enums::SendStatus::None;
};

// The retracted row as stored.
struct MessageRetracted {
  static constexpr std::string_view kName = "MessageRetracted";
  tessarin_core::models::XmppMessage message;
};

struct MessageMediaUpdated {
  static constexpr std::string_view kName = "MessageMediaUpdated";
  tessarin_core::models::MessageMediaUpdate update;
};

struct MessageReactionUpdated {
  static constexpr std::string_view kName = "MessageReactionUpdated";
  tessarin_core::models::MessageReactionUpdate update;
};

struct MessageReceiptUpdated {
  static constexpr std::string_view kName = "MessageReceiptUpdated";
  tessarin_core::models::MessageReceiptUpdate update;
};

// An own outgoing message was confirmed by its reflection.
struct OutgoingMessageDelivered {
  static constexpr std::string_view kName = "OutgoingMessageDelivered";
  std::string chat_id;
  // The local id.
  std::string message_id;
  std::string origin_id;
  // The id the server or room gave the reflection; empty when unknown.
  std::string stanza_id;
};

// Messages of a chat were marked displayed up to a boundary.
struct DisplayedBoundaryApplied {
  static constexpr std::string_view kName = "DisplayedBoundaryApplied";
  std::string chat_id;
  std::vector<std::string> affected_message_ids;
};

// A message to announce as a notification: a received carbon, a room's forwarded mention or
// a direct group-chat invitation.
struct NotificationMessage {
  static constexpr std::string_view kName = "NotificationMessage";
  tessarin_core::models::XmppMessage message;
};

struct MessageSendFailed {
  static constexpr std::string_view kName = "MessageSendFailed";
  // The user should review the chat's encryption devices.
  bool review_devices = false;
  std::string chat_id;
  // The failure text for the user.
  std::string message;
  // What the compose field may get back.
  std::string restore_text;
};

}  // namespace tessarin_proto::events
