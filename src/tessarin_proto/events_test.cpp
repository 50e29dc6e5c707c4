/*
 * Pins down how events are identified. At compile time the payload type list is compared, entry by
 * entry, with a written-out table of names whose index is the expected tag. At run time a few
 * sample events are checked for tag, name and access by payload type, also after a move. Inserting
 * or reordering a payload type therefore means changing the table, and every literal tag behind
 * that place in the tests. The last test does the same for the printed names of the sync types.
 */
#include "tessarin_proto/events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessarin_proto::events {
namespace {
namespace events_test {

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

// The fold below walks the payload list, not the table, so a table with surplus names at its end
// would pass it. Comparing the sizes closes that gap.
static_assert(AppEvent::Payloads::size == kDeclarationOrder.size());

// Matches each payload type against the table entry at its own position, for both name and tag.
template <class... T>
constexpr bool names_in_declaration_order(TypeList<T...>) {
  std::size_t tag = 0;
  // The && fold runs left to right and stops at the first mismatch. The name is compared before
  // tag++ moves on, so both checks of one type see the same index: the first type is held against
  // entry 0, the second against entry 1.
  return ((T::kName == kDeclarationOrder[tag] && AppEvent::tag_of<T> == tag++) && ...);
}
static_assert(names_in_declaration_order(AppEvent::Payloads{}),
              "payload types out of declaration order");

TEST(AppEvent, NameAndTagFollowThePayload) {
  struct Case {
    AppEvent event;
    std::size_t tag;
  };
  // Each event is built in place, since AppEvent cannot be copied. The samples include both ends
  // of the table, 0 and 105, the last index of 106 entries.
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

static_assert(!std::is_copy_constructible_v<AppEvent> && !std::is_copy_assignable_v<AppEvent>);
// Moves that cannot throw let a container such as std::vector relocate events without the risk of
// stopping halfway.
static_assert(std::is_nothrow_move_constructible_v<AppEvent> &&
              std::is_nothrow_move_assignable_v<AppEvent>);

// An event answers for its own payload type only: not for another type of the same domain,
// nor for one of another domain; and it keeps its payload, tag and name when moved.
TEST(AppEvent, LooksIntoItsPayloadByType) {
  AppEvent event{MucJoined{.chat_id = "r@muc", .name = "Room"}};
  EXPECT_TRUE(event.holds<MucJoined>());
  EXPECT_FALSE(event.holds<MucLeft>());
  EXPECT_FALSE(event.holds<SyncStarted>());
  EXPECT_EQ(event.get_if<MucLeft>(), nullptr);
  EXPECT_EQ(event.get_if<SyncStarted>(), nullptr);
  ASSERT_NE(event.get_if<MucJoined>(), nullptr);
  // The non-const get_if gives write access to the stored payload. The new name must show up again
  // after the move below, which proves that the changed payload travels and not a fresh one.
  event.get_if<MucJoined>()->name = "Renamed";

  AppEvent moved = std::move(event);
  // Reading through a const reference exercises the const form of get_if, the one that handlers of
  // shared const events depend on.
  const AppEvent& read = moved;
  ASSERT_NE(read.get_if<MucJoined>(), nullptr);
  EXPECT_EQ(read.get_if<MucJoined>()->chat_id, "r@muc");
  EXPECT_EQ(read.get_if<MucJoined>()->name, "Renamed");
  EXPECT_EQ(read.tag(), 51u);

  // Assignment replaces a payload by one of another type and domain. Type, tag and name must all
  // change together, here from tag 51 to 77.
  moved = AppEvent{SyncStarted{.sync_type = SyncType::MucJoin}};
  EXPECT_FALSE(moved.holds<MucJoined>());
  ASSERT_TRUE(moved.holds<SyncStarted>());
  EXPECT_EQ(moved.get_if<SyncStarted>()->sync_type, SyncType::MucJoin);
  EXPECT_EQ(moved.tag(), 77u);
  EXPECT_EQ(moved.name(), "SyncStarted");
}

TEST(SyncType, PrintsItsVariantName) {
  using tessarin_core::enums::variant_name;
  constexpr std::array<std::string_view, 8> kNames{
      "MamCatchup",  "MucJoin",        "PushTakeover",     "MucSelfPing",
      "MucRoomInfo", "ContactAvatars", "ContactNicknames", "RoomAvatars",
  };
  // A differing count ends the test here, before the loop casts indices to enum values.
  ASSERT_EQ(tessarin_core::enums::variant_count<SyncType>(), kNames.size());
  for (std::uint32_t i = 0; i < kNames.size(); ++i) {
    // The enumerators have no explicit values, so they count from 0 and the cast of 2 gives
    // PushTakeover. A name out of step with the enum order fails here.
    EXPECT_EQ(variant_name(static_cast<SyncType>(i)), kNames[i]);
  }
}

}  // namespace events_test
}  // namespace
}  // namespace tessarin_proto::events
