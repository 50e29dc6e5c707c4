#pragma once

// The application event: what every part of the system announces on the event bus. Include
// this only where events are built or looked into; headers that merely hold events use
// events_fwd.hpp.

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessarin_proto/events/account.hpp"
#include "tessarin_proto/events/channel.hpp"
#include "tessarin_proto/events/chat.hpp"
#include "tessarin_proto/events/contact.hpp"
#include "tessarin_proto/events/encryption.hpp"
#include "tessarin_proto/events/file_transfer.hpp"
#include "tessarin_proto/events/location.hpp"
#include "tessarin_proto/events/message.hpp"
#include "tessarin_proto/events/muc.hpp"
#include "tessarin_proto/events/sync.hpp"
#include "tessarin_proto/events_fwd.hpp"

namespace tessarin_proto::events {

// One event. Its tag is the position of its payload type in `Payload`; the order is fixed, as
// subscribers and logs refer to events by tag. Build one from a payload:
// AppEvent{MucJoined{.chat_id = room, .name = room}}.
struct AppEvent {
  using Payload = std::variant<
      AuthNegotiated, PushCleanupPending, PushUnavailable, PushValidationChanged, ConnectionChanged,
      ConnectionPhaseChanged, ProfileReady, ResumedFromSuspend, MessageReceived,
      LinkMetadataReceived, ChatStateUpdated, MessageHistoryReceived,
      MessageHistoryServerFetchStarted, LocalMessageQueued, JingleTransferActive,
      FileTransferUpdated, MessageContentUpdated, MessageAttached, MessageSendStatusUpdated,
      MucBodySent, MucWaitPolicyNotice, MessageRetracted, MessageMediaUpdated,
      MessageReactionUpdated, MessageReceiptUpdated, LiveLocationUpdated, ContactLocationUpdated,
      LiveLocationSessionsChanged, DevicePositionFix, DevicePositionUnavailable,
      AmbientLocationFixStarted, AmbientLocationFixFinished, AmbientLocationCleared,
      OmemoDevicesChanged, OmemoTrustChanged, ChatEncryptionModeChanged, OmemoTrustModeChanged,
      Omemo2OptOut, SsnReplied, LocationRecipientsChanged, OutgoingMessageDelivered,
      ChatUnreadCountUpdated, DisplayedBoundaryApplied, NotificationMessage, ContactLanguageChanged,
      ChatUpdated, ChatMetadataUpdated, MucRoomInfoUpdated, MucSubjectUpdated, MucJoinBegin,
      MucSelfPresence, MucJoined, MucJoinFailed, EntityClassified, GroupCreateBegin, GroupCreated,
      GroupCreateFailed, GroupInviteBegin, GroupInvited, GroupInviteFailed, MucConnectionChanged,
      MucNickChanged, MucNotificationSettingChanged, MucOccupantsChanged, MucSyncStateChanged,
      MucAutojoinProgress, Migration, PresenceUpdated, ContactPresenceBatch, ServiceEntityResolved,
      AvatarNormalized, SenderPhotoUpdated, AvatarUpdateFailed, ChatEncryptionChanged,
      MessageSendFailed, NotificationsSuppressedChanged, TranslationSendingAvailabilityChanged,
      SyncStarted, SyncFinished, SyncError, ChatListReset, ChatRemoved, ContactAdded,
      ContactAddFailed, ContactRemoved, ContactBlocked, ContactUnblocked, SubscriptionRequested,
      AttentionRequested, SubscriptionApproved, SubscriptionRevoked, ContactNameUpdated,
      ContactPublishedNickUpdated, MucLeft, MucRemoved, BookmarkUpdated, ChannelUpdated,
      ChannelRemoved, ChannelPostPublished, ChannelDiscoveryChanged, AuthProgress, LoginFailed,
      RegistrationFormReceived, RegistrationSucceeded, RegistrationFailed,
      RegistrationNotSupported>;

  // Built from any one payload. The special members live in events.cpp: defined here, every
  // translation unit that moves or drops an event would generate code for all payload types.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AppEvent>)
      AppEvent(T&& payload_value)  // NOLINT(google-explicit-constructor): events read as payloads
      : payload(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(payload_value)) {}
  AppEvent(const AppEvent& other);
  AppEvent(AppEvent&& other) noexcept;
  AppEvent& operator=(const AppEvent& other);
  AppEvent& operator=(AppEvent&& other) noexcept;
  ~AppEvent();

  Payload payload;

  std::size_t tag() const { return payload.index(); }
  // The variant name, for logs.
  std::string_view name() const;
};

}  // namespace tessarin_proto::events
