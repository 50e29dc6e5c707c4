#pragma once

// The command layer's messages that the QML models send but that the command actor does not
// handle yet: one recipient each in the actor bundle, made from the command actor's address
// when it handles the message and empty otherwise. A model whose recipient is empty behaves as
// when the command actor cannot be reached. Tests point the recipients at a stand-in. Part of
// the module tessarin_app::actor.
//
//   if (const auto& resolve = actors.links.get<ResolvePlaceName>()) resolve->do_send(...);

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rt/actor.hpp"
#include "tessarin_app/commands/messages/channels.hpp"
#include "tessarin_app/commands/messages/conversation.hpp"
#include "tessarin_app/commands/messages/encryption.hpp"
#include "tessarin_app/commands/messages/groups.hpp"
#include "tessarin_app/commands/messages/live_location.hpp"
#include "tessarin_app/commands/messages/own_location.hpp"
#include "tessarin_app/commands/messages/place_name.hpp"
#include "tessarin_app/commands/messages/push.hpp"
#include "tessarin_app/commands/messages/read_markers.hpp"

namespace tessarin_app::actor {

template <class... M>
class RecipientSet {
 public:
  template <class X>
  static constexpr bool carries = (std::is_same_v<X, M> || ...);

  // A recipient of every message that `A` handles.
  template <class A>
  static RecipientSet of(const rt::Addr<A>& address) {
    RecipientSet set;
    (set.template fill<M>(address), ...);
    return set;
  }

  template <class X>
  requires carries<X>
  const std::optional<rt::Recipient<X>>& get() const {
    return std::get<std::optional<rt::Recipient<X>>>(slots_);
  }

  template <class X>
  requires carries<X>
  void set(std::optional<rt::Recipient<X>> recipient) {
    std::get<std::optional<rt::Recipient<X>>>(slots_) = std::move(recipient);
  }

  // Every message that `A` handles goes to `address` (for a stand-in in tests).
  template <class A>
  void point_at(const rt::Addr<A>& address) {
    (fill<M>(address), ...);
  }

 private:
  template <class X, class A>
  void fill(const rt::Addr<A>& address) {
    if constexpr (requires(A & a, X x, typename A::Context & c) { a.handle(std::move(x), c); }) {
      std::get<std::optional<rt::Recipient<X>>>(slots_) = rt::Recipient<X>(address);
    }
  }

  std::tuple<std::optional<rt::Recipient<M>>...> slots_;
};

namespace model_messages = commands::messages;

using ModelLinks = RecipientSet<
    // The chat list.
    model_messages::RequestChatListSnapshot, model_messages::RequestContacts,
    model_messages::RequestGroups, model_messages::RequestChannels,
    model_messages::SetNotificationSettingRequested, model_messages::TogglePinnedRequested,
    model_messages::MarkChatRead, model_messages::MarkAllChatsRead, model_messages::MarkChannelRead,
    // A channel.
    model_messages::RequestChannelItems, model_messages::RequestChannelItem,
    model_messages::RefreshChannelRequested, model_messages::UnfollowChannelRequested,
    model_messages::MarkChannelItemRead,
    // Chat information, encryption and trust.
    model_messages::RequestChatInfo, model_messages::SetTranslationSettingsRequested,
    model_messages::SetOutgoingLanguageRequested, model_messages::RequestChatEncryptionInfo,
    model_messages::SetChatEncryptionModeRequested, model_messages::AutoDetectEncryptionRequested,
    model_messages::RequestOmemoDevices, model_messages::RefreshOmemoDevicesRequested,
    model_messages::ResetOmemo2SessionsRequested, model_messages::SetOmemoTrustOverrideRequested,
    model_messages::SetOmemoDeviceTrustRequested, model_messages::RetryOmemoFingerprintRequested,
    // Group join, creation and invitations.
    model_messages::JoinMucRequested, model_messages::CreateGroupRequested,
    model_messages::InviteToGroupRequested, model_messages::RequestMucPreview,
    model_messages::RequestCreateGroupServices,
    // Live locations and place names.
    model_messages::RequestLiveLocationSessions, model_messages::ResolvePlaceName,
    // The controller's own location, location readers, contacts' locations and push.
    model_messages::PublishAmbientLocationRequested,
    model_messages::PublishLiveLocationFixRequested, model_messages::StopAmbientLocationRequested,
    model_messages::ApplyLocationAudienceRequested, model_messages::AddLocationRecipientsRequested,
    model_messages::RemoveLocationRecipientsRequested, model_messages::RequestPublishedLocation,
    model_messages::RequestLocationRecipients, model_messages::RequestContactLocations,
    model_messages::RequestContactLocation, model_messages::RequestLocationAudience,
    model_messages::RegisterPushTokenRequested,
    model_messages::SetPushNotificationsEnabledRequested>;

}  // namespace tessarin_app::actor
