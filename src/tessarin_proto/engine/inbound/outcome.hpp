#pragma once

// The result of classifying one inbound stanza, or a run of them: every consequence written
// down as data (events to publish, stanzas owed to the sender, effects to store), which the
// session's executor applies afterwards. The engine itself never writes to the database,
// publishes or sends. Part of tessarin_proto::engine::inbound.
//
// Every list starts empty and keeps insertion order; a record is pushed whole or not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessarin_core/channel.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_data/db/discovered_channel.hpp"
#include "tessarin_data/db/inbound_effects_reader.hpp"
#include "tessarin_data/db/roster_item.hpp"
#include "tessarin_proto/engine/markers_mds.hpp"
#include "tessarin_proto/events/muc.hpp"
#include "tessarin_proto/events_fwd.hpp"
#include "tessarin_proto/ops/channel_post.hpp"
#include "tessarin_proto/ssn.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0384_omemo.hpp"
#include "xmpp/xep/0477_pubsub_targeted_encryption.hpp"

namespace tessarin_proto::engine::inbound {

using events::AppEvent;
using tessarin_data::db::inbound_effects::Reader;

// A peer's delivery receipt: the id it names, matched against an own message's uid, stanza id
// or origin id.
struct ReceiptRef {
  std::string message_id;
  // The chat of the receipt's sender: only an own message of that chat is confirmed by it.
  std::string chat_id;
  bool operator==(const ReceiptRef&) const = default;
};

// A chat marker (received, displayed or acknowledged) from a reader for an own message.
struct ReadMarkerRef {
  // None: the reader has no identity.
  std::optional<Reader> reader;
  tessarin_core::enums::ReadReceipt receipt = tessarin_core::enums::ReadReceipt::None;
  std::string chat_id;
  // The message id the marker names.
  std::string marker_id;

  // The store's record, borrowing chat id and marker id from this one.
  tessarin_data::db::inbound_effects::ReadMarker to_read_marker() const;

  bool operator==(const ReadMarkerRef&) const = default;
};

// The own read position moved on another own client.
struct DisplayedBoundaryRef {
  std::string chat_id;
  // The id of the last message displayed.
  std::string message_id;
  bool operator==(const DisplayedBoundaryRef&) const = default;
};

// An occupant id (XEP-0421) seen with a nick.
struct OccupantIdentifierRef {
  std::string room_jid;
  std::string nick;
  std::string occupant_id;
  // The bare real JID, when the room discloses it.
  std::optional<std::string> real_jid;
  bool operator==(const OccupantIdentifierRef&) const = default;
};

// A room announced a configuration change.
struct MucConfigChange {
  // The bare room JID (checked to be the room itself).
  std::string room_jid;
  // True: now non-anonymous (172); false: now semi-anonymous (173); none: the notice carried
  // only "configuration changed" (104).
  std::optional<bool> non_anonymous;
  bool operator==(const MucConfigChange&) const = default;
};

// A blocklist push (XEP-0191).
struct BlockingUpdate {
  enum class Kind : std::uint8_t { Block, Unblock };
  Kind kind = Kind::Block;
  // The items of the push, in order. An Unblock with no JIDs unblocks everyone.
  std::vector<std::string> jids;
  bool operator==(const BlockingUpdate&) const = default;
};

// What a presence says about its sender's vCard avatar (XEP-0153).
struct VcardPhotoState {
  enum class Kind : std::uint8_t {
    // A photo hash: `hash` holds it as lower-case hexadecimal.
    Hash,
    // An empty photo: the sender has no avatar.
    NoPhoto,
    // No photo element: the sender does not say.
    NotAdvertised
  };
  Kind kind = Kind::NotAdvertised;
  std::string hash;
  bool operator==(const VcardPhotoState&) const = default;
};

// A room's own presence advertised its avatar state, or (without `photo`) a room changed its
// configuration and its avatar is to be looked up again.
struct RoomAvatarRef {
  std::string room_jid;
  std::optional<VcardPhotoState> photo;
  bool operator==(const RoomAvatarRef&) const = default;
};

// A contact's presence advertised its vCard avatar state.
struct ContactAvatarRef {
  std::string jid;
  VcardPhotoState photo;
  bool operator==(const ContactAvatarRef&) const = default;
};

// A room occupant's presence: join, change or leave.
struct OccupantRef {
  std::string room_jid;
  std::string nick;
  std::optional<std::string> real_jid;
  // Set only for a nick change.
  std::optional<std::string> new_nick;
  std::optional<VcardPhotoState> avatar;
  bool available = false;
  events::MucRole role = events::MucRole::None;
  events::MucAffiliation affiliation = events::MucAffiliation::None;
  bool operator==(const OccupantRef&) const = default;
};

// A stored message that named another in its attach-to element.
struct MessageAttachmentRef {
  std::string chat_id;
  std::string message_id;
  std::string target_id;
  std::string text;

  static MessageAttachmentRef for_message(const tessarin_core::models::XmppMessage& message,
                                          std::string target_id);

  bool operator==(const MessageAttachmentRef&) const = default;
};

// A contact published avatar metadata or avatar data (XEP-0084).
struct AvatarRef {
  std::string contact;
  // Metadata: the chosen info's SHA-1 as lower-case hexadecimal; data: the item id.
  std::string avatar_id;
  // Empty for a data item.
  std::string media_type;
  // The image bytes of a data item.
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::string> url;
  bool operator==(const AvatarRef&) const = default;
};

// A retraction or moderation of a message.
struct RetractionRef {
  std::string chat_id;
  std::string sender;
  std::string target_id;
  // Non-empty only for a moderation the room itself sent.
  std::string moderator;
  std::string reason;
  // The author's occupant id in a room; empty when none.
  std::string occupant_id;
  bool is_outgoing = false;
  bool operator==(const RetractionRef&) const = default;
};

// A direct room invitation (XEP-0249).
struct DirectInviteRef {
  xmpp::BareJid room;
  // The bare sender; empty when unknown.
  std::string inviter;
  std::string reason;
  bool operator==(const DirectInviteRef&) const = default;
};

// A room bookmark (XEP-0402) published by another own client.
struct BookmarkRef {
  // None when the bookmark stores no notification setting.
  std::optional<tessarin_core::enums::NotificationSetting> notification_setting;
  std::string room_jid;
  std::string nick;
  std::string name;
  // The extension elements other than the pin marker, serialised.
  std::string extensions;
  bool autojoin = false;
  bool pinned = false;
  bool operator==(const BookmarkRef&) const = default;
};

// A contact's vCard4 language list.
struct VcardLangRef {
  std::string contact;
  std::vector<std::string> langs;
  bool operator==(const VcardLangRef&) const = default;
};

// A contact's OMEMO device list.
struct OmemoDevicelistRef {
  std::string contact;
  std::vector<xmpp::xep::omemo::DeviceEntry> devices;
  // False for the legacy list.
  bool omemo2 = false;
  bool operator==(const OmemoDevicelistRef&) const = default;
};

// The payload of one item of a contact's location node.
struct ContactLocationPayload {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Unusable {
    bool operator==(const Unusable&) const = default;
  };
  std::variant<tessarin_core::models::GeoLocation, Empty, xmpp::xep::pte::PteEncrypted, Unusable>
      value;
  bool operator==(const ContactLocationPayload&) const = default;
};

struct ContactLocationRef {
  std::string contact;
  std::optional<std::string> item_id;
  ContactLocationPayload payload;
  bool operator==(const ContactLocationRef&) const = default;
};

// New items of a followed channel.
struct ChannelItemsRef {
  tessarin_core::channel::ChannelAddress address;
  std::vector<ops::channel::ChannelPost> posts;
  std::vector<std::string> retracted_ids;
  // Items announced without payload, to be fetched.
  std::vector<std::string> announced_ids;
  bool operator==(const ChannelItemsRef&) const = default;
};

// An attention request (XEP-0224).
struct AttentionRef {
  std::string chat_id;
  std::string sender;
  std::string sender_name;
  std::optional<std::string> body;
  bool operator==(const AttentionRef&) const = default;
};

// A live-location update or stop.
struct LiveLocationUpdateRef {
  struct Update {
    double latitude = 0.0;
    double longitude = 0.0;
    bool operator==(const Update&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  std::variant<Update, Stop> kind;
  std::string chat_id;
  std::string sender;
  std::string session_id;
  bool operator==(const LiveLocationUpdateRef&) const = default;
};

// A sender's set of reactions (XEP-0444) to a message.
struct ReactionRef {
  // None for an own reaction.
  std::optional<Reader> reader;
  std::string reactor;
  std::string sender_name;
  // Empty when none.
  std::string occupant_id;
  std::string chat_id;
  std::string target_id;
  // In document order; possibly empty.
  std::vector<std::string> emojis;
  bool is_outgoing = false;
  bool operator==(const ReactionRef&) const = default;
};

// A translation fastened to an earlier message.
struct TranslationAttachmentRef {
  std::string chat_id;
  std::string sender;
  std::string target_id;
  tessarin_core::models::MessageTranslation translation;
  // Whether the carrying message arrived encrypted; false as classified.
  bool encrypted = false;
  bool operator==(const TranslationAttachmentRef&) const = default;
};

struct InboundOutcome {
  InboundOutcome();
  InboundOutcome(InboundOutcome&&) noexcept;
  InboundOutcome& operator=(InboundOutcome&&) noexcept;
  ~InboundOutcome();

  // An outcome that holds exactly this event.
  static InboundOutcome from_event(AppEvent event);

  // Moves every list of `other` to the end of this one's, keeping order; a roster or roster
  // version present in `other` replaces this one's.
  void append(InboundOutcome&& other);

  // Whether every list is empty and both optional fields are absent.
  bool empty() const;

  std::vector<AppEvent> events;
  // Stanzas owed to the sender (IQ results and errors, receipts, markers, presences).
  std::vector<xmpp::Element> replies;
  // A complete roster that replaces the stored one.
  std::optional<std::vector<tessarin_data::db::roster::RosterItem>> roster_replace;
  std::vector<tessarin_data::db::roster::RosterItem> roster_updates;
  std::vector<AvatarRef> avatars;
  // Contacts that published empty avatar metadata.
  std::vector<std::string> avatar_removals;
  std::vector<BookmarkRef> bookmarks;
  // Rooms whose bookmark was retracted.
  std::vector<std::string> bookmark_retractions;
  std::vector<OccupantRef> occupants;
  std::vector<OccupantIdentifierRef> occupant_identifiers;
  std::vector<MucConfigChange> muc_config_changes;
  std::vector<ReceiptRef> receipts;
  std::vector<ReadMarkerRef> read_markers;
  std::vector<DisplayedBoundaryRef> displayed_boundaries;
  std::vector<markers::MdsRef> mds_updates;
  std::vector<ReactionRef> reactions;
  std::vector<AttentionRef> attentions;
  std::vector<RetractionRef> retractions;
  std::vector<BlockingUpdate> blocking_updates;
  std::vector<DirectInviteRef> direct_invites;
  std::vector<OmemoDevicelistRef> omemo_devicelists;
  std::vector<LiveLocationUpdateRef> live_location_updates;
  std::vector<ContactLocationRef> contact_locations;
  std::vector<MessageAttachmentRef> message_attachments;
  std::vector<TranslationAttachmentRef> translation_attachments;
  std::vector<RoomAvatarRef> room_avatars;
  std::vector<tessarin_core::models::MucWaitPolicyViolation> muc_wait_policy_violations;
  std::vector<ContactAvatarRef> contact_avatars;
  // Entities that probed the own presence (bare JIDs).
  std::vector<std::string> presence_probes;
  std::vector<VcardLangRef> vcard_langs;
  std::vector<ChannelItemsRef> channel_items;
  // Entries of the own subscription list.
  std::vector<tessarin_data::db::discovered_channel::DiscoveredChannel> followed_channels;
  // Retracted entries of the own subscription list (item ids).
  std::vector<std::string> unfollowed_channels;
  // Channels whose avatar changed.
  std::vector<tessarin_core::channel::ChannelAddress> channel_avatar_updates;
  // Channels found in a contact's subscription list.
  std::vector<tessarin_data::db::discovered_channel::DiscoveredChannel> discovered_channels;
  std::vector<ssn::SsnReceived> ssn_received;
  std::optional<std::string> roster_version;
};

}  // namespace tessarin_proto::engine::inbound
