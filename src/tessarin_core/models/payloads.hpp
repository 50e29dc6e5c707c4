#pragma once

// Reply records of commands and status queries that reach the interface whole (it binds to
// their map forms, tessarin_core::qvariant). Part of tessarin_core::models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/ids.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::models {

// The outcome of an account command; the default is a failure without message, also the
// answer that could not be delivered.
struct SimplePayload {
  bool success = false;
  std::string message;
  bool operator==(const SimplePayload&) const = default;
};

// One OMEMO device of one contact in one namespace.
struct OmemoDeviceInfo {
  xmpp::Jid contact_jid;
  // "urn:xmpp:omemo:2" or "eu.siacs.conversations.axolotl".
  std::string namespace_;
  // Decimal.
  std::string device_id;
  // Empty when no identity key is known.
  std::string fingerprint;
  bool fingerprint_available = false;
  enums::OmemoDeviceTrust trust = enums::OmemoDeviceTrust::AutomaticallyTrusted;
  enums::OmemoTrustSource trust_source = enums::OmemoTrustSource::Manual;
  // In the owner's current device list.
  bool active = false;
  // Unix seconds; 0 when unknown.
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  bool is_own_device = false;
  std::string label;
  bool label_available = false;
  bool label_verified = false;
  // Unapplied trust claims this device sent about the chat's contact.
  std::uint32_t pending_updates = 0;
  bool operator==(const OmemoDeviceInfo&) const = default;
};

// A sender device with unapplied trust claims about the chat's contact.
struct PendingTrustSync {
  xmpp::Jid sender_jid;
  std::string sender_device_id;
  std::uint32_t count = 0;
  bool sender_verified = false;
  bool sender_is_own = false;
  bool operator==(const PendingTrustSync&) const = default;
};

// The OMEMO devices shown for a chat.
struct OmemoDevicesPayload {
  bool success = false;
  ChatId chat_id;
  std::string message;
  std::vector<OmemoDeviceInfo> devices;
  std::vector<PendingTrustSync> pending_trust_sync;
  bool operator==(const OmemoDevicesPayload&) const = default;
};

// The reply of the trust and session commands.
struct OmemoTrustUpdatePayload {
  bool success = false;
  ChatId chat_id;
  // The error text on failure.
  std::string message;
  // On success, an optional remark for the user.
  std::string note;
  bool operator==(const OmemoTrustUpdatePayload&) const = default;
};

// Which extensions the server offers.
struct ProviderFeatureSupport {
  bool message_archive_management = false;
  bool message_carbons = false;
  bool stream_management = false;
  bool client_state_indication = false;
  bool push_notifications = false;
  bool group_chat_push_filtering = false;
  bool http_file_upload = false;
  bool blocking_command = false;
  bool pep_native_bookmarks = false;
  bool pep = false;
  bool message_delivery_receipts = false;
  bool chat_markers = false;
  bool message_displayed_synchronization = false;
  bool server_assisted_displayed_synchronization = false;
  bool message_correction = false;
  bool operator==(const ProviderFeatureSupport&) const = default;
};

// What is known about the server; the numbers are texts formatted by whoever fills them.
struct ServerInfoSummary {
  std::string domain;
  std::optional<std::string> own_jid;
  std::string connection_type;
  std::string authentication_type;
  bool fast_login = false;
  std::string resource_binding;
  std::string max_stanza_bytes;
  std::string stream_idle_seconds;
  std::string friendly_name;
  std::string software_name;
  std::string software_version;
  std::string software_os;
  // The server's contact addresses of each kind.
  std::vector<std::string> abuse;
  std::vector<std::string> admin;
  std::vector<std::string> support;
  std::vector<std::string> security;
  std::vector<std::string> feedback;
  bool operator==(const ServerInfoSummary&) const = default;
};

// The provider page in one reply.
struct ProviderInfoPayload {
  bool success = false;
  bool push_notifications_enabled = false;
  bool xmpp_push_enabled = false;
  bool push_token_available = false;
  bool background_active = false;
  std::int32_t muc_count = 0;
  // Unix seconds.
  std::int64_t primed_at_secs = 0;
  bool groupchat_filter = false;
  bool server_supports_push = false;
  bool push_service_responds = false;
  bool distributor_available = false;
  ProviderFeatureSupport provider_feature_support;
  ServerInfoSummary server_info;
  enums::PushStatus push_status = enums::PushStatus::Ok;
  bool operator==(const ProviderInfoPayload&) const = default;
};

// The settings the chat-state actor keeps.
struct SettingsPayload {
  bool success = false;
  bool notifications_suppressed = false;
  bool operator==(const SettingsPayload&) const = default;
};

struct CachedStickersPayload {
  bool success = false;
  std::vector<std::string> stickers;
  // The error text when success is false.
  std::string message;
  bool operator==(const CachedStickersPayload&) const = default;
};

// One contact's stored location; without one the numbers are 0 and the label empty.
struct ContactLocationPayload {
  std::string jid;
  double latitude = 0.0;
  double longitude = 0.0;
  // Unix seconds when the location was stored.
  std::int64_t updated_ts = 0;
  std::string label;
  bool has_location = false;
  bool operator==(const ContactLocationPayload&) const = default;
};

// Who may read the own location.
struct LocationAudiencePayload {
  std::vector<xmpp::BareJid> jids;
  enums::LocationAudience audience = enums::LocationAudience::Everyone;
  // Only when the audience was taken over from the server.
  bool success = false;
  bool operator==(const LocationAudiencePayload&) const = default;
};

// The conference services on which a group can be created.
struct CreateGroupServicesPayload {
  std::vector<CreateGroupServiceOption> services;
  std::string message;
  bool success = false;
  bool operator==(const CreateGroupServicesPayload&) const = default;
};

struct ChannelNodeAvatarPayload {
  std::string channel_id;
  // Image URL; empty for none.
  std::string photo;
  bool operator==(const ChannelNodeAvatarPayload&) const = default;
};

struct FollowChannelPayload {
  std::string channel_id;
  std::string title;
  std::string message;
  bool success = false;
  bool operator==(const FollowChannelPayload&) const = default;
};

// Whether a contact publishes a blog.
struct ContactBlogPayload {
  xmpp::Jid jid;
  bool has_blog = false;
  bool operator==(const ContactBlogPayload&) const = default;
};

struct BlockListPayload {
  std::vector<xmpp::BareJid> jids;
  bool operator==(const BlockListPayload&) const = default;
};

struct RoomActivityPayload {
  std::string chat_id;
  // Empty when no figure is known.
  std::string label;
  bool operator==(const RoomActivityPayload&) const = default;
};

struct ContactStatusPayload {
  std::string jid;
  std::string label;
  std::string status_text;
  bool operator==(const ContactStatusPayload&) const = default;
};

// A room's information shown before joining it.
struct MucRoomPreviewPayload {
  std::string chat_id;
  std::string name;
  std::string subject;
  std::string description;
  std::string photo;
  bool success = false;
  bool operator==(const MucRoomPreviewPayload&) const = default;
};

// The answer of an edit.
struct EditTextMessagePayload {
  ChatId chat_id;
  // The failure text; empty on success.
  std::string message;
  std::string message_id;
  bool success = false;
  bool operator==(const EditTextMessagePayload&) const = default;
};

// The answer of a retraction or a moderation: the same four fields as an edit's.
using RetractMessagePayload = EditTextMessagePayload;

struct DownloadMediaPayload {
  ChatId chat_id;
  std::string message;
  std::string message_id;
  std::string media_path;
  bool success = false;
  bool operator==(const DownloadMediaPayload&) const = default;
};

// The preview of a link being composed.
struct LinkPreviewFetchPayload {
  std::string url;
  std::string about;
  std::string title;
  std::string description;
  std::string thumbnail;
  bool loading = false;
  bool success = false;
  bool operator==(const LinkPreviewFetchPayload&) const = default;
};

// Every JID the account knows: roster contacts, bookmarked rooms and room members.
struct KnownJidsPayload {
  std::vector<std::string> jids;
  bool operator==(const KnownJidsPayload&) const = default;
};

// One suggestion of the composer's mention list.
struct MentionCandidate {
  std::string label;
  // A group token ("group:channel", ...), an occupant's nick, or "jid:" + bare JID + " " + label.
  std::string token;
  // "group", "occupant" or "contact".
  std::string kind;
  // Avatar file URL; empty when none.
  std::string avatar;
  std::string subtitle;
  // Another name of the same person (the roster name of an occupant's real JID).
  std::string alias;
  // The chat view sorts by it.
  std::int32_t group_rank = 0;
  bool operator==(const MentionCandidate&) const = default;
};

struct MentionCandidatesPayload {
  ChatId chat_id;
  std::vector<MentionCandidate> candidates;
  // Why the list could not be built; empty otherwise.
  std::string message;
  // False only when a group chat's list could not be built.
  bool success = false;
  bool operator==(const MentionCandidatesPayload&) const = default;
};

}  // namespace tessarin_core::models
