#include "tessarin_proto/events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>

namespace tessarin_proto::events {
namespace {

// The variants in their fixed order; a variant's tag is its index here.
constexpr std::array<std::string_view, 106> kDeclarationOrder{
    "AuthNegotiated",
    "PushCleanupPending",
    "PushUnavailable",
    "PushValidationChanged",
    "ConnectionChanged",
    "ConnectionPhaseChanged",
    "ProfileReady",
    "ResumedFromSuspend",
    "MessageReceived",
    "LinkMetadataReceived",
    "ChatStateUpdated",
    "MessageHistoryReceived",
    "MessageHistoryServerFetchStarted",
    "LocalMessageQueued",
    "JingleTransferActive",
    "FileTransferUpdated",
    "MessageContentUpdated",
    "MessageAttached",
    "MessageSendStatusUpdated",
    "MucBodySent",
    "MucWaitPolicyNotice",
    "MessageRetracted",
    "MessageMediaUpdated",
    "MessageReactionUpdated",
    "MessageReceiptUpdated",
    "LiveLocationUpdated",
    "ContactLocationUpdated",
    "LiveLocationSessionsChanged",
    "DevicePositionFix",
    "DevicePositionUnavailable",
    "AmbientLocationFixStarted",
    "AmbientLocationFixFinished",
    "AmbientLocationCleared",
    "OmemoDevicesChanged",
    "OmemoTrustChanged",
    "ChatEncryptionModeChanged",
    "OmemoTrustModeChanged",
    "Omemo2OptOut",
    "SsnReplied",
    "LocationRecipientsChanged",
    "OutgoingMessageDelivered",
    "ChatUnreadCountUpdated",
    "DisplayedBoundaryApplied",
    "NotificationMessage",
    "ContactLanguageChanged",
    "ChatUpdated",
    "ChatMetadataUpdated",
    "MucRoomInfoUpdated",
    "MucSubjectUpdated",
    "MucJoinBegin",
    "MucSelfPresence",
    "MucJoined",
    "MucJoinFailed",
    "EntityClassified",
    "GroupCreateBegin",
    "GroupCreated",
    "GroupCreateFailed",
    "GroupInviteBegin",
    "GroupInvited",
    "GroupInviteFailed",
    "MucConnectionChanged",
    "MucNickChanged",
    "MucNotificationSettingChanged",
    "MucOccupantsChanged",
    "MucSyncStateChanged",
    "MucAutojoinProgress",
    "Migration",
    "PresenceUpdated",
    "ContactPresenceBatch",
    "ServiceEntityResolved",
    "AvatarNormalized",
    "SenderPhotoUpdated",
    "AvatarUpdateFailed",
    "ChatEncryptionChanged",
    "MessageSendFailed",
    "NotificationsSuppressedChanged",
    "TranslationSendingAvailabilityChanged",
    "SyncStarted",
    "SyncFinished",
    "SyncError",
    "ChatListReset",
    "ChatRemoved",
    "ContactAdded",
    "ContactAddFailed",
    "ContactRemoved",
    "ContactBlocked",
    "ContactUnblocked",
    "SubscriptionRequested",
    "AttentionRequested",
    "SubscriptionApproved",
    "SubscriptionRevoked",
    "ContactNameUpdated",
    "ContactPublishedNickUpdated",
    "MucLeft",
    "MucRemoved",
    "BookmarkUpdated",
    "ChannelUpdated",
    "ChannelRemoved",
    "ChannelPostPublished",
    "ChannelDiscoveryChanged",
    "AuthProgress",
    "LoginFailed",
    "RegistrationFormReceived",
    "RegistrationSucceeded",
    "RegistrationFailed",
    "RegistrationNotSupported",
};

static_assert(std::variant_size_v<AppEvent::Payload> == kDeclarationOrder.size());

template <std::size_t... I>
constexpr bool names_in_declaration_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, AppEvent::Payload>::kName == kDeclarationOrder[I]) && ...);
}
static_assert(
    names_in_declaration_order(std::make_index_sequence<std::variant_size_v<AppEvent::Payload>>()),
    "payload types out of declaration order");

TEST(AppEvent, NameAndTagFollowThePayload) {
  struct Case {
    AppEvent event;
    std::size_t tag;
  };
  const Case cases[] = {
      {AppEvent{AuthNegotiated{}}, 0},
      {AppEvent{ConnectionChanged{.connected = true, .jid = "a@b"}}, 4},
      {AppEvent{MucJoinFailed{.chat_id = "r@muc", .failure = MucJoinFailureKind::NickConflict}},
       52},
      {AppEvent{SyncFinished{.sync_type = SyncType::PushTakeover}}, 78},
      {AppEvent{RegistrationNotSupported{}}, 105},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.tag(), c.tag);
    EXPECT_EQ(c.event.name(), kDeclarationOrder[c.tag]);
  }
}

TEST(SyncType, PrintsItsVariantName) {
  using tessarin_core::enums::variant_name;
  constexpr std::array<std::string_view, 8> kNames{
      "MamCatchup",  "MucJoin",        "PushTakeover",     "MucSelfPing",
      "MucRoomInfo", "ContactAvatars", "ContactNicknames", "RoomAvatars",
  };
  ASSERT_EQ(tessarin_core::enums::variant_count<SyncType>(), kNames.size());
  for (std::uint32_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(variant_name(static_cast<SyncType>(i)), kNames[i]);
  }
}

}  // namespace
}  // namespace tessarin_proto::events
