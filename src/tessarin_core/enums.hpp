#pragma once

// The enumerations that every library shares, with their variant names and protocol words.
// Use the generic functions of enum_table.hpp: variant_name, from_variant_name, as_protocol,
// from_protocol, to_value, from_value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::enums {

// The send state of an outgoing message. Processing is 4, after Failed.
enum class SendStatus { None, Queued, Pending, Failed, Processing };

// The kind of a message.
enum class MessageType {
  Unknown,
  Text,
  ViewOnce,
  Image,
  ImageGallery,
  Video,
  Voice,
  Audio,
  Document,
  Contact,
  Sticker,
  LinkPreview,
  RosterShare,
  Location,
  LiveLocation,
};

// How far an outgoing message got.
enum class ReadReceipt { None, Sent, Delivered, Read };

// How a message arrived or was sent.
enum class MessageEncryptionState {
  Unknown,
  Plaintext,
  Encrypted,
  DecryptionError,
  EncryptedTimeMismatch,
};

// The encryption chosen for a chat; every word but "omemo2" and "omemo_legacy" reads as
// Plaintext.
enum class ChatEncryptionMode { Plaintext, Omemo2, OmemoLegacy };

// The kind of a local feedback message; unknown words read as Generic.
enum class ClientFeedbackKind {
  Generic,
  EncryptionChange,
  DeviceReview,
  SenderTrust,
  EncryptionOmission,
  DecryptionFailure,
  SendBlocked,
  TrustSync,
};

// How prominently a feedback message shows; unknown words read as Quiet.
enum class ClientFeedbackSeverity { Quiet, Info, Warning, Error };

// What the action button of a feedback message acts on: a kind and a JID text (not parsed).
struct ClientFeedbackActionTarget {
  enum class Kind { DirectContact, Group, DirectContactDevices, GroupDevices };

  Kind kind = Kind::DirectContact;
  std::string jid;

  // The kind's prefix ("direct:", "group:", "direct-devices:", "group-devices:") and the JID.
  std::string as_protocol() const;
  // None for a text with none of the prefixes, or with nothing after the prefix.
  static std::optional<ClientFeedbackActionTarget> from_protocol(std::string_view text);

  bool operator==(const ClientFeedbackActionTarget&) const = default;
};

// When a chat notifies.
enum class NotificationSetting { Always, OnMention, Never };

// The per-chat translation preference.
enum class ChatTranslationMode { Inherit, Always, Never };

// A contact's presence; unknown words read as Unknown.
enum class PresenceStatus { Unknown, Online, Offline, Away, Dnd, Xa };

// The own availability that the user chooses; unknown words read as Online.
enum class Availability { Online, Away, Dnd, Xa };

// The trust of one OMEMO device.
enum class OmemoDeviceTrust { AutomaticallyTrusted, NeedsReview, Verified, Rejected };

// Where a trust decision came from.
enum class OmemoTrustSource { Manual, OwnDeviceClaim, ContactClaim };

// The account's OMEMO trust policy.
enum class OmemoTrustMode { Default, Strict };

// The subscription state of a publish-subscribe channel; unknown words read as None.
enum class ChannelSubscription { None, Pending, Unconfigured, Subscribed };

// The action of an "xmpp:" URI, read from its query type: the empty text is None, every other
// unknown text Unknown.
enum class XmppUriAction {
  None,
  Message,
  Roster,
  Remove,
  Subscribe,
  Unsubscribe,
  Join,
  Unknown,
  PubSub,
};

// Who may read the own published location.
enum class LocationAudience { Everyone, Selected };

// Where a tracked outgoing stanza stands in the stream-management count: the resumption id of
// the session it was written in and its sequence number there.
struct SmPosition {
  std::string stream_id;
  std::uint32_t seq = 0;

  bool operator==(const SmPosition&) const = default;
};

// The state of push notifications shown to the user.
enum class PushStatus {
  Ok,
  NoEndpoint,
  NotConnected,
  ServerUnsupported,
  Rejected,
  Unanswered,
  CleanupPending,
  DistributorFailed,
  NoDistributor,
  DisableFailed,
};

template <>
struct Table<SendStatus> {
  using E = SendStatus;
  static constexpr std::array<Variant<E>, 5> variants{{
      {E::None, "None"},
      {E::Queued, "Queued"},
      {E::Pending, "Pending"},
      {E::Failed, "Failed"},
      {E::Processing, "Processing"},
  }};
};

template <>
struct Table<MessageType> {
  using E = MessageType;
  static constexpr std::array<Variant<E>, 15> variants{{
      {E::Unknown, "Unknown"},
      {E::Text, "Text"},
      {E::ViewOnce, "ViewOnce"},
      {E::Image, "Image"},
      {E::ImageGallery, "ImageGallery"},
      {E::Video, "Video"},
      {E::Voice, "Voice"},
      {E::Audio, "Audio"},
      {E::Document, "Document"},
      {E::Contact, "Contact"},
      {E::Sticker, "Sticker"},
      {E::LinkPreview, "LinkPreview"},
      {E::RosterShare, "RosterShare"},
      {E::Location, "Location"},
      {E::LiveLocation, "LiveLocation"},
  }};
};

template <>
struct Table<ReadReceipt> {
  using E = ReadReceipt;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::None, "None"},
      {E::Sent, "Sent"},
      {E::Delivered, "Delivered"},
      {E::Read, "Read"},
  }};
};

template <>
struct Table<MessageEncryptionState> {
  using E = MessageEncryptionState;
  static constexpr std::array<Variant<E>, 5> variants{{
      {E::Unknown, "Unknown"},
      {E::Plaintext, "Plaintext"},
      {E::Encrypted, "Encrypted"},
      {E::DecryptionError, "DecryptionError"},
      {E::EncryptedTimeMismatch, "EncryptedTimeMismatch"},
  }};
};

template <>
struct Table<ChatEncryptionMode> {
  using E = ChatEncryptionMode;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Plaintext, "Plaintext", "plaintext"},
      {E::Omemo2, "Omemo2", "omemo2"},
      {E::OmemoLegacy, "OmemoLegacy", "omemo_legacy"},
  }};
  static constexpr E fallback = E::Plaintext;
};

template <>
struct Table<ClientFeedbackKind> {
  using E = ClientFeedbackKind;
  static constexpr std::array<Variant<E>, 8> variants{{
      {E::Generic, "Generic", "generic"},
      {E::EncryptionChange, "EncryptionChange", "encryption_change"},
      {E::DeviceReview, "DeviceReview", "device_review"},
      {E::SenderTrust, "SenderTrust", "sender_trust"},
      {E::EncryptionOmission, "EncryptionOmission", "encryption_omission"},
      {E::DecryptionFailure, "DecryptionFailure", "decryption_failure"},
      {E::SendBlocked, "SendBlocked", "send_blocked"},
      {E::TrustSync, "TrustSync", "trust_sync"},
  }};
  static constexpr E fallback = E::Generic;
};

template <>
struct Table<ClientFeedbackSeverity> {
  using E = ClientFeedbackSeverity;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::Quiet, "Quiet", "quiet"},
      {E::Info, "Info", "info"},
      {E::Warning, "Warning", "warning"},
      {E::Error, "Error", "error"},
  }};
  static constexpr E fallback = E::Quiet;
};

// The words of the action target's kinds are the prefixes of its protocol form.
template <>
struct Table<ClientFeedbackActionTarget::Kind> {
  using E = ClientFeedbackActionTarget::Kind;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::DirectContact, "DirectContact", "direct:"},
      {E::Group, "Group", "group:"},
      {E::DirectContactDevices, "DirectContactDevices", "direct-devices:"},
      {E::GroupDevices, "GroupDevices", "group-devices:"},
  }};
};

template <>
struct Table<NotificationSetting> {
  using E = NotificationSetting;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Always, "Always", "always"},
      {E::OnMention, "OnMention", "on-mention"},
      {E::Never, "Never", "never"},
  }};
};

template <>
struct Table<ChatTranslationMode> {
  using E = ChatTranslationMode;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Inherit, "Inherit", "inherit"},
      {E::Always, "Always", "always"},
      {E::Never, "Never", "never"},
  }};
};

template <>
struct Table<PresenceStatus> {
  using E = PresenceStatus;
  static constexpr std::array<Variant<E>, 6> variants{{
      {E::Unknown, "Unknown"},
      {E::Online, "Online", "online"},
      {E::Offline, "Offline", "offline"},
      {E::Away, "Away", "away"},
      {E::Dnd, "Dnd", "dnd"},
      {E::Xa, "Xa", "xa"},
  }};
  static constexpr std::array<Alias<E>, 2> aliases{{
      {"available", E::Online},
      {"unavailable", E::Offline},
  }};
  static constexpr E fallback = E::Unknown;
};

template <>
struct Table<Availability> {
  using E = Availability;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::Online, "Online", "online"},
      {E::Away, "Away", "away"},
      {E::Dnd, "Dnd", "dnd"},
      {E::Xa, "Xa", "xa"},
  }};
  static constexpr E fallback = E::Online;
};

template <>
struct Table<OmemoDeviceTrust> {
  using E = OmemoDeviceTrust;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::AutomaticallyTrusted, "AutomaticallyTrusted", "automatically_trusted"},
      {E::NeedsReview, "NeedsReview", "needs_review"},
      {E::Verified, "Verified", "verified"},
      {E::Rejected, "Rejected", "rejected"},
  }};
};

template <>
struct Table<OmemoTrustSource> {
  using E = OmemoTrustSource;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Manual, "Manual", "manual"},
      {E::OwnDeviceClaim, "OwnDeviceClaim", "own_device_claim"},
      {E::ContactClaim, "ContactClaim", "contact_claim"},
  }};
};

template <>
struct Table<OmemoTrustMode> {
  using E = OmemoTrustMode;
  static constexpr std::array<Variant<E>, 2> variants{{
      {E::Default, "Default", "default"},
      {E::Strict, "Strict", "strict"},
  }};
};

template <>
struct Table<ChannelSubscription> {
  using E = ChannelSubscription;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::None, "None", "none"},
      {E::Pending, "Pending", "pending"},
      {E::Unconfigured, "Unconfigured", "unconfigured"},
      {E::Subscribed, "Subscribed", "subscribed"},
  }};
  static constexpr E fallback = E::None;
};

template <>
struct Table<XmppUriAction> {
  using E = XmppUriAction;
  static constexpr std::array<Variant<E>, 9> variants{{
      {E::None, "None", ""},
      {E::Message, "Message", "message"},
      {E::Roster, "Roster", "roster"},
      {E::Remove, "Remove", "remove"},
      {E::Subscribe, "Subscribe", "subscribe"},
      {E::Unsubscribe, "Unsubscribe", "unsubscribe"},
      {E::Join, "Join", "join"},
      {E::Unknown, "Unknown"},
      {E::PubSub, "PubSub", "pubsub"},
  }};
  static constexpr E fallback = E::Unknown;
};

template <>
struct Table<LocationAudience> {
  using E = LocationAudience;
  static constexpr std::array<Variant<E>, 2> variants{{
      {E::Everyone, "Everyone", "everyone"},
      {E::Selected, "Selected", "selected"},
  }};
};

template <>
struct Table<PushStatus> {
  using E = PushStatus;
  static constexpr std::array<Variant<E>, 10> variants{{
      {E::Ok, "Ok"},
      {E::NoEndpoint, "NoEndpoint"},
      {E::NotConnected, "NotConnected"},
      {E::ServerUnsupported, "ServerUnsupported"},
      {E::Rejected, "Rejected"},
      {E::Unanswered, "Unanswered"},
      {E::CleanupPending, "CleanupPending"},
      {E::DistributorFailed, "DistributorFailed"},
      {E::NoDistributor, "NoDistributor"},
      {E::DisableFailed, "DisableFailed"},
  }};
};

}  // namespace tessarin_core::enums
