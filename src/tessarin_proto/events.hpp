#pragma once

// The application event: what every part of the system announces on the event bus. Include
// this only where events are built or looked into; headers that merely hold events use
// events_fwd.hpp.

#include <cstddef>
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

// A list of types, for the payload types in tag order: unlike a variant of them, it costs the
// compiler nothing until one of its members is looked up.
template <class... T>
struct TypeList {
  static constexpr std::size_t size = sizeof...(T);
};

namespace detail {

template <class T, class... List>
constexpr std::size_t index_in() {
  constexpr bool found[] = {std::is_same_v<T, List>..., false};
  std::size_t i = 0;
  while (i < sizeof...(List) && !found[i]) ++i;
  return i;
}

template <class T, class List>
struct IndexOf;
template <class T, class... List>
struct IndexOf<T, TypeList<List...>> : std::integral_constant<std::size_t, index_in<T, List...>()> {
};

template <class T, class Variant>
struct InVariant;
template <class T, class... Alternatives>
struct InVariant<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

// The first domain variant among Domains that holds T (void when none does).
template <class T, class... Domains>
struct DomainOf {
  using type = void;
};
template <class T, class First, class... Rest>
struct DomainOf<T, First, Rest...> {
  using type =
      std::conditional_t<InVariant<T, First>::value, First, typename DomainOf<T, Rest...>::type>;
};

}  // namespace detail

// The payloads grouped by domain, one group per header of events/. An event holds its domain's
// variant, which holds the payload: no single type spells every payload, so moving or dropping
// an event costs the compiler one small variant per domain instead of one of every payload.
using AccountEvent =
    std::variant<AuthNegotiated, PushCleanupPending, PushUnavailable, PushValidationChanged,
                 ConnectionChanged, ConnectionPhaseChanged, ProfileReady, ResumedFromSuspend,
                 Migration, AuthProgress, LoginFailed, RegistrationFormReceived,
                 RegistrationSucceeded, RegistrationFailed, RegistrationNotSupported>;
using ChannelEvent =
    std::variant<ChannelUpdated, ChannelRemoved, ChannelPostPublished, ChannelDiscoveryChanged>;
using ChatEvent =
    std::variant<ChatStateUpdated, ChatUnreadCountUpdated, ContactLanguageChanged, ChatUpdated,
                 ChatMetadataUpdated, ChatListReset, ChatRemoved, NotificationsSuppressedChanged,
                 TranslationSendingAvailabilityChanged>;
using ContactEvent =
    std::variant<PresenceUpdated, ContactPresenceBatch, ServiceEntityResolved, AvatarNormalized,
                 SenderPhotoUpdated, AvatarUpdateFailed, ContactAdded, ContactAddFailed,
                 ContactRemoved, ContactBlocked, ContactUnblocked, SubscriptionRequested,
                 AttentionRequested, SubscriptionApproved, SubscriptionRevoked, ContactNameUpdated,
                 ContactPublishedNickUpdated>;
using EncryptionEvent =
    std::variant<OmemoDevicesChanged, OmemoTrustChanged, ChatEncryptionModeChanged,
                 OmemoTrustModeChanged, Omemo2OptOut, SsnReplied, ChatEncryptionChanged>;
using FileTransferEvent = std::variant<JingleTransferActive, FileTransferUpdated>;
using LocationEvent =
    std::variant<LiveLocationUpdated, ContactLocationUpdated, LiveLocationSessionsChanged,
                 DevicePositionFix, DevicePositionUnavailable, AmbientLocationFixStarted,
                 AmbientLocationFixFinished, AmbientLocationCleared, LocationRecipientsChanged>;
using MessageEvent =
    std::variant<MessageReceived, LinkMetadataReceived, MessageHistoryReceived,
                 MessageHistoryServerFetchStarted, LocalMessageQueued, MessageContentUpdated,
                 MessageAttached, MessageSendStatusUpdated, MessageRetracted, MessageMediaUpdated,
                 MessageReactionUpdated, MessageReceiptUpdated, OutgoingMessageDelivered,
                 DisplayedBoundaryApplied, NotificationMessage, MessageSendFailed>;
using MucEvent =
    std::variant<MucBodySent, MucWaitPolicyNotice, MucRoomInfoUpdated, MucSubjectUpdated,
                 MucJoinBegin, MucSelfPresence, MucJoined, MucJoinFailed, EntityClassified,
                 GroupCreateBegin, GroupCreated, GroupCreateFailed, GroupInviteBegin, GroupInvited,
                 GroupInviteFailed, MucConnectionChanged, MucNickChanged,
                 MucNotificationSettingChanged, MucOccupantsChanged, MucSyncStateChanged,
                 MucAutojoinProgress, MucLeft, MucRemoved, BookmarkUpdated>;
using SyncEvent = std::variant<SyncStarted, SyncFinished, SyncError>;

// One event, built from a payload: AppEvent{MucJoined{.chat_id = room, .name = room}}. Events
// are shared immutably behind shared_ptr<const AppEvent>, so an event moves but never copies.
class AppEvent {
 public:
  // Every payload type; an event's tag is the position of its payload type here. The order is
  // fixed, as subscribers and logs refer to events by tag.
  using Payloads = TypeList<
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
  using Domains = std::variant<AccountEvent, ChannelEvent, ChatEvent, ContactEvent, EncryptionEvent,
                               FileTransferEvent, LocationEvent, MessageEvent, MucEvent, SyncEvent>;

  // The domain variant that holds payload type T.
  template <class T>
  using DomainOf = typename detail::DomainOf<T, AccountEvent, ChannelEvent, ChatEvent, ContactEvent,
                                             EncryptionEvent, FileTransferEvent, LocationEvent,
                                             MessageEvent, MucEvent, SyncEvent>::type;
  template <class T>
  static constexpr bool is_payload = !std::is_void_v<DomainOf<T>>;
  // The tag of payload type T.
  template <class T>
  requires is_payload<T>
  static constexpr std::size_t tag_of = detail::IndexOf<T, Payloads>::value;

  template <class T>
  requires is_payload<std::remove_cvref_t<T>> AppEvent(
      T&& payload_value)  // NOLINT(google-explicit-constructor): events read as payloads
      : domains_(std::in_place_type<DomainOf<std::remove_cvref_t<T>>>,
                 std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(payload_value)) {}
  // Out of line: defined here, every translation unit that moves or drops an event would
  // generate code for every payload type.
  AppEvent(AppEvent&& other) noexcept;
  AppEvent& operator=(AppEvent&& other) noexcept;
  AppEvent(const AppEvent&) = delete;
  AppEvent& operator=(const AppEvent&) = delete;
  ~AppEvent();

  template <class T>
  requires is_payload<T>
  bool holds() const {
    const auto* domain = std::get_if<DomainOf<T>>(&domains_);
    return domain && std::holds_alternative<T>(*domain);
  }
  // The payload when it is of type T, else null.
  template <class T>
  requires is_payload<T>
  const T* get_if() const {
    const auto* domain = std::get_if<DomainOf<T>>(&domains_);
    return domain ? std::get_if<T>(domain) : nullptr;
  }
  template <class T>
  requires is_payload<T> T* get_if() {
    auto* domain = std::get_if<DomainOf<T>>(&domains_);
    return domain ? std::get_if<T>(domain) : nullptr;
  }

  std::size_t tag() const;
  // The payload type's name, for logs.
  std::string_view name() const;

 private:
  Domains domains_;
};

}  // namespace tessarin_proto::events
