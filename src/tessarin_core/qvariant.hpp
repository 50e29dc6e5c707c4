#pragma once

// Records as Qt variant maps, the form the QML pages bind to, and the one map read back (a
// reply context). Every key is always present; absent texts are empty strings (null only in the
// chat-information map); enums are their numbers in declared order; 64-bit counters and times
// keep their width. The keys are a format of their own: the QML files depend on them.

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <string>
#include <vector>

#include "tessarin_core/controller.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_core/models/auth_progress.hpp"
#include "tessarin_core/models/chat_updates.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_core::qvariant {

// The text form of each JID, in order.
QVariant jid_list_variant(const std::vector<xmpp::Jid>& jids);
QVariant jid_list_variant(const std::vector<xmpp::BareJid>& jids);
QVariant string_list_variant(const std::vector<std::string>& texts);

// The row word of a message type: "" for Unknown, then "text", "view_once", ... in order.
QString message_type_word(enums::MessageType type);
// The entries of a message's images that are JSON strings, as texts, in order.
QVariantList image_texts(const std::vector<models::JsonText>& images);

// The 63 keys of a message row.
QVariantMap to_map(const models::XmppMessage& message);
// The 32 keys a chat and its information page share.
QVariantMap chat_fields_map(const models::XmppChat& chat);
// chat_fields_map with "chatId" (the id), "success" (true) and "message" (empty).
QVariantMap to_map(const models::XmppChat& chat);
// chat_fields_map, then the page's keys; absent texts are null, and the last message's
// receipt, send status and type are names.
QVariantMap to_map(const models::ChatInfoPayload& info);

// "id", "text", "sender" and "participant" as texts; other keys are ignored.
controller::ReplyContext reply_context_from_map(const QVariantMap& map);

QVariantMap to_map(const models::EncryptionInfo& info);
QVariantMap to_map(const models::OmemoDeviceInfo& device);
QVariantMap to_map(const models::OmemoDevicesPayload& payload);
QVariantMap to_map(const models::OmemoTrustUpdatePayload& payload);
QVariantMap to_map(const models::ChatEncryptionUpdate& update);
QVariantMap to_map(const models::ProviderFeatureSupport& support);
QVariantMap to_map(const models::ServerInfoSummary& summary);
QVariantMap to_map(const models::ProviderInfoPayload& payload);
QVariantMap to_map(const models::SettingsPayload& payload);
QVariantMap to_map(const models::CachedStickersPayload& payload);
QVariantMap to_map(const models::AuthProgressEvent& event);
QVariantMap to_map(const models::ContactLocationPayload& payload);
QVariantMap to_map(const models::LocationAudiencePayload& payload);
QVariantMap to_map(const models::CreateGroupServiceOption& option);
QVariantMap to_map(const models::CreateGroupServicesPayload& payload);
QVariantMap to_map(const models::ChannelNodeOption& option);
QVariantMap to_map(const models::ChannelBrowsePayload& payload);
QVariantMap to_map(const models::ChannelNodeAvatarPayload& payload);
QVariantMap to_map(const models::FollowChannelPayload& payload);
QVariantMap to_map(const models::ContactBlogPayload& payload);
QVariantMap to_map(const models::BlockListPayload& payload);
QVariantMap to_map(const models::RoomActivityPayload& payload);
QVariantMap to_map(const models::ContactStatusPayload& payload);
QVariantMap to_map(const models::MucRoomPreviewPayload& payload);
QVariantMap to_map(const models::EditTextMessagePayload& payload);
QVariantMap to_map(const models::DownloadMediaPayload& payload);
QVariantMap to_map(const models::LinkPreviewFetchPayload& payload);
QVariantMap to_map(const models::SimplePayload& payload);

}  // namespace tessarin_core::qvariant
