/*
 * Copies each record into a QVariantMap with fixed keys, converting on the way: UTF-8 texts to
 * QString, enums to numbers or words, vectors to lists. The small helpers at the top decide what
 * an absent value becomes, and the to_map overloads choose among them key by key. Records that
 * hold other records call to_map again, directly or through map_list, so the result is a tree of
 * maps and lists. One function goes the other way and fills a reply context from a map. No state
 * is kept between calls.
 */
#include <nlohmann/json.hpp>

#include <array>

#include "base/utf8.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/qvariant.hpp"

namespace tessarin_core::qvariant {
namespace {

using namespace models;

// The length is passed on, so the text needs no closing zero. The QString has storage of its own,
// which lets callers pass temporaries that end with the statement.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// An absent text gives a variant that still holds a string, so a reader of the key gets an empty
// text and not null. Absent and empty cannot be told apart afterwards; where that matters a second
// key is needed, as with "hasDraft".
QVariant text_or_empty(const std::optional<std::string>& text) {
  return qs(text ? *text : std::string_view());
}

// The chat-information page shows null for an absent text.
QVariant text_or_null(const std::optional<std::string>& text) {
  return text ? QVariant(qs(*text)) : QVariant();
}

template <class E>
int number(E e) {
  return static_cast<int>(enums::to_value(e));
}

// An absent value and the enumerator numbered 0 give the same result. Use it just where the reader
// may treat both alike; the notification setting and the trust override use -1 instead.
template <class E>
int number_or_zero(const std::optional<E>& e) {
  return e ? number(*e) : 0;
}

// Gives the enumerator's name as text, or an invalid variant when absent, so here an absent value
// does stay distinct from the first enumerator.
template <class E>
QVariant name_or_null(const std::optional<E>& e) {
  return e ? QVariant(qs(enums::variant_name(*e))) : QVariant();
}

// Indexed by the number of the message type, so the order must follow the enum's: number 2 gives
// "view_once". A type added to the enum needs its word at the same position here, and the array
// size must grow with it, since the lookup does not check the index.
constexpr std::array<std::string_view, 15> kMessageTypeWords{
    "",        "text",         "view_once",    "image",    "image_gallery",
    "video",   "voice",        "audio",        "document", "contact",
    "sticker", "link_preview", "roster_share", "location", "live_location"};

// The comparison is exact, and a word other than these two, the empty one included, counts as
// plaintext.
int encryption_mode_number(std::string_view word) {
  if (word == "omemo2") return number(enums::ChatEncryptionMode::Omemo2);
  if (word == "omemo_legacy") return number(enums::ChatEncryptionMode::OmemoLegacy);
  return number(enums::ChatEncryptionMode::Plaintext);
}

// These numbers are written out here and do not come from an enum, so a change must be matched
// wherever "state" is read. An unknown or empty word gives 0, which keeps it apart from
// "disabled", which is 1.
int encryption_state_number(std::string_view word) {
  if (word == "disabled") return 1;
  if (word == "active") return 2;
  if (word == "error") return 3;
  return 0;
}

// The overload is picked by the element type. The element types live in another namespace, so
// argument lookup does not find the to_map overloads here: an overload must be declared above this
// template, as those in the header are, to be usable for a list. An empty vector gives an empty
// list, not null.
template <class T>
QVariantList map_list(const std::vector<T>& records) {
  QVariantList list;
  for (const auto& record : records) list.push_back(to_map(record));
  return list;
}

}  // namespace

QVariant jid_list_variant(const std::vector<xmpp::Jid>& jids) {
  QVariantList list;
  for (const auto& jid : jids) list.push_back(qs(jid.str()));
  return list;
}

// Same result as for full JIDs; the two overloads let the callers below pass either vector without
// converting it first.
QVariant jid_list_variant(const std::vector<xmpp::BareJid>& jids) {
  QVariantList list;
  for (const auto& jid : jids) list.push_back(qs(jid.str()));
  return list;
}

QVariant string_list_variant(const std::vector<std::string>& texts) {
  QVariantList list;
  for (const auto& text : texts) list.push_back(qs(text));
  return list;
}

// The type's number must be below the size of the word table, as the array access is unchecked.
QString message_type_word(enums::MessageType type) {
  return qs(kMessageTypeWords[enums::to_value(type)]);
}

// The result can be shorter than the input, so positions in the two need not match. The entries
// "a.png" with its quotes, {"x":1} and a bare a.png give a list of one text, a.png: the second is
// no string and the third is not valid JSON.
QVariantList image_texts(const std::vector<models::JsonText>& images) {
  QVariantList list;
  for (const auto& image : images) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // a string and so is skipped by the next test. With exceptions on, one bad entry would lose
    // the whole message row.
    const auto value = nlohmann::json::parse(image.text, nullptr, false);
    if (value.is_string()) list.push_back(qs(value.get<std::string>()));
  }
  return list;
}

// The map sorts by key, so the order of the inserts does not show in the result; it follows the
// record to make a missing key easy to spot. The message type goes out twice, as a number under
// "type" and as a word under "msgType", and both must come from the same field.
QVariantMap to_map(const XmppMessage& m) {
  QVariantMap map;
  map.insert("id", qs(m.id));
  map.insert("chatId", qs(m.chat_id.str()));
  map.insert("tempId", qs(m.temp_id));
  map.insert("originId", qs(m.origin_id));
  map.insert("stanzaId", qs(m.stanza_id));
  map.insert("senderId", qs(m.sender_str()));
  map.insert("senderName", qs(m.display_sender_name()));
  map.insert("occupantId", qs(m.occupant_id));
  // The fallback string is a temporary that lives until the statement ends, long enough for qs to
  // read it.
  map.insert("realSenderJid", qs(m.real_sender_jid ? m.real_sender_jid->str() : std::string()));
  map.insert("realSenderName", qs(m.real_sender_name));
  map.insert("senderPhoto", qs(m.sender_photo));
  map.insert("type", number(m.msg_type));
  map.insert("msgType", message_type_word(m.msg_type));
  map.insert("text", qs(m.text));
  map.insert("caption", qs(m.caption));
  map.insert("kind", qs(m.kind));
  map.insert("timestamp", qs(m.timestamp));
  map.insert("timestampUnix", static_cast<qlonglong>(m.timestamp_unix));
  map.insert("isOutgoing", m.is_outgoing);
  map.insert("edited", m.edited);
  map.insert("retracted", m.retracted);
  map.insert("retractedBy", qs(m.retracted_by));
  map.insert("retractionReason", qs(m.retraction_reason));
  map.insert("readReceipt", number(m.read_receipt));
  map.insert("sendStatus", number(m.send_status));
  map.insert("statusMessage", qs(m.status_message));
  map.insert("encryptionState", number(m.encryption_state));
  map.insert("encryptionMode", number(m.encryption_mode));
  map.insert("mediaPath", qs(m.media_path));
  map.insert("imageSource", qs(m.image_source));
  map.insert("stickerSource", qs(m.sticker_source));
  map.insert("thumbnailPath", qs(m.thumbnail_path));
  map.insert("mimetype", qs(m.mimetype));
  map.insert("fileName", qs(m.file_name));
  map.insert("duration", qs(m.duration));
  map.insert("isPeerToPeer", m.is_peer_to_peer);
  map.insert("jingleSid", qs(m.jingle_sid));
  map.insert("jingleTransport", qs(m.jingle_transport));
  map.insert("buttonText", qs(m.button_text));
  map.insert("buttonUrl", qs(m.button_url));
  map.insert("linkTitle", qs(m.link_title));
  map.insert("linkDescription", qs(m.link_description));
  map.insert("linkUrl", qs(m.link_url));
  // Points into the message's own optional, so it is valid for as long as the message. When there
  // is no metadata the four keys below are still inserted, with empty texts.
  const auto* meta = m.link_metadata ? &*m.link_metadata : nullptr;
  map.insert("linkMetaAbout", qs(meta ? meta->about : std::string()));
  map.insert("linkMetaTitle", qs(meta ? meta->title : std::string()));
  map.insert("linkMetaDescription", qs(meta ? meta->description : std::string()));
  // The image is itself optional, so there are two ways to be absent, no metadata and metadata
  // without an image, and both give an empty string.
  map.insert("linkMetaThumbnail", meta ? text_or_empty(meta->image) : QVariant(QString()));
  map.insert("replyToId", qs(m.reply_to_id));
  map.insert("replyToSender", qs(m.reply_to_sender));
  map.insert("replyToSenderId",
             qs(m.reply_to_sender_id ? m.reply_to_sender_id->str() : std::string()));
  map.insert("replyToText", qs(m.reply_to_text));
  map.insert("isReplyToMe", m.is_reply_to_me);
  map.insert("replyToMentionedJids", string_list_variant(m.reply_to_mentioned_jids));
  map.insert("mentionedJids", string_list_variant(m.mentioned_jids));
  map.insert("images", image_texts(m.images));
  map.insert("isFeedback", m.is_client_feedback);
  map.insert("feedbackKind", number(m.feedback_kind));
  map.insert("feedbackSeverity", number(m.feedback_severity));
  map.insert(
      "feedbackActionTarget",
      qs(m.feedback_action_target ? m.feedback_action_target->as_protocol() : std::string()));
  map.insert("reactions", qs(m.reactions));
  map.insert("reactionDetails", qs(m.reaction_details));
  map.insert("ourReaction", qs(m.our_reaction));
  map.insert("hasReactions", m.has_reactions);
  return map;
}

// The base of both chat maps. Absent texts are empty here and absent receipt, status and type are
// 0; the chat-information map later replaces those entries with null or names, so a text or enum
// key added here may need a matching line there.
QVariantMap chat_fields_map(const XmppChat& c) {
  QVariantMap map;
  map.insert("id", qs(c.id.str()));
  map.insert("name", text_or_empty(c.name));
  map.insert("photo", text_or_empty(c.photo));
  map.insert("isGroup", c.is_group);
  map.insert("encrypted", c.encrypted);
  map.insert("mucConnected", c.muc_connected);
  map.insert("mucSyncing", c.muc_syncing);
  // Absent is -1 and not 0, so that an enumerator numbered 0 is not mistaken for a chat without a
  // setting of its own.
  map.insert("notificationSetting", c.notification_setting ? number(*c.notification_setting) : -1);
  map.insert("pinned", c.pinned);
  map.insert("discovered", c.discovered);
  map.insert("unreadCount", static_cast<qlonglong>(c.unread_count));
  map.insert("date", text_or_empty(c.date));
  map.insert("readReceipt", number_or_zero(c.read_receipt));
  map.insert("sendStatus", number_or_zero(c.send_status));
  map.insert("lastMessage", text_or_empty(c.last_message));
  map.insert("lastMessageId", text_or_empty(c.last_message_id));
  map.insert("lastMessageType", number_or_zero(c.last_message_type));
  // 0 stands for no last message time, and "nameUpdatedAt" treats an absent time the same way.
  map.insert("lastMessageTimestamp", static_cast<qlonglong>(c.last_message_timestamp.value_or(0)));
  map.insert("lastMessageMentionedJids", string_list_variant(c.last_message_mentioned_jids));
  map.insert("draft", text_or_empty(c.draft));
  // Tells a draft that is present but empty from no draft, since "draft" is an empty string for
  // both.
  map.insert("hasDraft", c.draft.has_value());
  map.insert("initialHistorySyncing", c.initial_history_syncing);
  map.insert("fullName", text_or_empty(c.full_name));
  map.insert("pushName", text_or_empty(c.push_name));
  map.insert("businessName", text_or_empty(c.business_name));
  map.insert("nameUpdatedAt", static_cast<qlonglong>(c.name_updated_at.value_or(0)));
  map.insert("roomTitle", text_or_empty(c.room_title));
  map.insert("roomSubject", text_or_empty(c.room_subject));
  map.insert("roomDescription", text_or_empty(c.room_description));
  map.insert("roomNick", text_or_empty(c.room_nick));
  map.insert("roomAutojoin", c.room_autojoin);
  map.insert("roomJoinPending", c.room_join_pending);
  return map;
}

// "success" and "message" are constants here, which gives a plain chat the same outcome keys as
// the payload maps. "message" is the outcome text and not the chat's last message, which is under
// "lastMessage".
QVariantMap to_map(const XmppChat& chat) {
  QVariantMap map = chat_fields_map(chat);
  map.insert("chatId", qs(chat.id.str()));
  map.insert("success", true);
  map.insert("message", QString());
  return map;
}

// Works by overwriting: insert replaces the value of a key that exists, so chat_fields_map must
// run first. A chat without a name first gets "name" as an empty string and then as null. Keys
// that are not repeated below keep their shared form, so "notificationSetting" is still -1 and
// "nameUpdatedAt" still 0 when absent.
QVariantMap to_map(const ChatInfoPayload& info) {
  const XmppChat& c = info.chat;
  QVariantMap map = chat_fields_map(c);
  // Comes from the payload, whereas "id" comes from the chat inside it.
  map.insert("chatId", qs(info.chat_id.str()));
  map.insert("success", info.success);
  map.insert("message", qs(info.message));
  map.insert("effectiveNotificationSetting", info.effective_notification_setting);
  map.insert("pinnedLang", qs(info.pinned_lang));
  map.insert("autoTranslate", info.auto_translate);
  map.insert("translationBlockedReason", qs(enums::as_protocol(info.translation_blocked_reason)));
  map.insert("outgoingLangDefault", qs(info.outgoing_lang_default));
  map.insert("outgoingLangOverride", qs(info.outgoing_lang_override));
  map.insert("peerLang", qs(info.peer_lang));
  map.insert("assignedNick", qs(info.assigned_nick));
  map.insert("publishedNick", qs(info.published_nick));
  // From here on the inserts replace entries made by chat_fields_map. The receipt, send status and
  // last message type change from a number to a name or null, so readers of the two chat maps
  // cannot share code for those three keys.
  map.insert("name", text_or_null(c.name));
  map.insert("photo", text_or_null(c.photo));
  map.insert("date", text_or_null(c.date));
  map.insert("readReceipt", name_or_null(c.read_receipt));
  map.insert("sendStatus", name_or_null(c.send_status));
  map.insert("lastMessage", text_or_null(c.last_message));
  map.insert("lastMessageId", text_or_null(c.last_message_id));
  map.insert("lastMessageType", name_or_null(c.last_message_type));
  map.insert("draft", text_or_null(c.draft));
  map.insert("fullName", text_or_null(c.full_name));
  map.insert("pushName", text_or_null(c.push_name));
  map.insert("businessName", text_or_null(c.business_name));
  map.insert("roomTitle", text_or_null(c.room_title));
  map.insert("roomSubject", text_or_null(c.room_subject));
  map.insert("roomDescription", text_or_null(c.room_description));
  map.insert("roomNick", text_or_null(c.room_nick));
  return map;
}

// Goes through the map once and picks the target field by key. A key that is missing leaves its
// field as the new context has it. For example, a map with "id" as "m1" and "x" as 1 sets the id
// and skips "x".
controller::ReplyContext reply_context_from_map(const QVariantMap& map) {
  controller::ReplyContext context;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    const std::string key = it.key().toStdString();
    std::string* field = key == "id"            ? &context.id
                         : key == "text"        ? &context.text
                         : key == "sender"      ? &context.sender
                         : key == "participant" ? &context.participant
                                                : nullptr;
    // toString also accepts values that are not texts: the number 7 becomes "7", while null or a
    // nested map becomes an empty string and raises no error.
    if (field) *field = it.value().toString().toStdString();
  }
  return context;
}

// The record holds preference, mode and state as words, and the helpers above turn them into
// numbers. An unknown mode word therefore shows as plaintext and an unknown state word as 0. The
// other optional values keep their absence visible, by a flag, by -1 or by an empty string.
QVariantMap to_map(const EncryptionInfo& e) {
  QVariantMap map;
  map.insert("success", e.success);
  map.insert("chatId", qs(e.chat_id.str()));
  map.insert("preference", encryption_mode_number(e.preference));
  map.insert("mode", encryption_mode_number(e.mode));
  map.insert("namespace", qs(e.namespace_));
  map.insert("state", encryption_state_number(e.state));
  map.insert("errorMessage", qs(e.error_message));
  map.insert("message", qs(e.message));
  map.insert("effectiveTrustMode", e.effective_trust_mode);
  map.insert("hasTrustOverride", e.trust_override.has_value());
  // Has the same meaning as "hasTrustOverride": the flag is false exactly when the override is
  // absent, and the number is then -1.
  map.insert("trustOverride", e.trust_override ? number(*e.trust_override) : -1);
  map.insert("pendingDeviceCount", static_cast<int>(e.pending_device_count));
  map.insert("rejectedDeviceCount", static_cast<int>(e.rejected_device_count));
  map.insert("automaticallyTrustedDeviceCount",
             static_cast<int>(e.automatically_trusted_device_count));
  map.insert("verifiedDeviceCount", static_cast<int>(e.verified_device_count));
  map.insert("affectedMemberCount", static_cast<int>(e.affected_member_count));
  map.insert("hasEligibleRecipient", e.has_eligible_recipient);
  map.insert("hasOmemo2Devices", e.has_omemo2_devices);
  map.insert("modePending", e.mode_pending);
  map.insert("hasOmemo2OptOut", e.omemo2_opt_out_reason.has_value());
  map.insert("omemo2OptOutReason", text_or_empty(e.omemo2_opt_out_reason));
  map.insert("mucPublic", e.muc_public);
  // Three outcomes from an optional bool: absent gives an empty string, true "enabled" and false
  // "disabled". The inner test needs the dereference, since testing the optional alone would turn
  // a stored false into "enabled".
  map.insert("roomForwardMentions", e.room_forward_mentions
                                        ? qs(*e.room_forward_mentions ? "enabled" : "disabled")
                                        : QString());
  return map;
}

// The availability flags are copied from the record and not worked out from the texts, so a reader
// should use them and not test for an empty fingerprint or label.
QVariantMap to_map(const OmemoDeviceInfo& d) {
  QVariantMap map;
  map.insert("contactJid", qs(d.contact_jid.str()));
  map.insert("namespace", qs(d.namespace_));
  map.insert("deviceId", qs(d.device_id));
  map.insert("fingerprint", qs(d.fingerprint));
  map.insert("fingerprintAvailable", d.fingerprint_available);
  map.insert("trust", number(d.trust));
  map.insert("trustSource", number(d.trust_source));
  map.insert("active", d.active);
  map.insert("firstSeen", static_cast<qlonglong>(d.first_seen));
  map.insert("lastSeen", static_cast<qlonglong>(d.last_seen));
  map.insert("isOwnDevice", d.is_own_device);
  map.insert("label", qs(d.label));
  map.insert("labelAvailable", d.label_available);
  map.insert("labelVerified", d.label_verified);
  map.insert("pendingUpdates", static_cast<int>(d.pending_updates));
  return map;
}

// Each device becomes a map of its own through the overload above. "devices" is present even when
// "success" is false, and is then whatever the record holds.
QVariantMap to_map(const OmemoDevicesPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("chatId", qs(p.chat_id.str()));
  map.insert("message", qs(p.message));
  map.insert("devices", map_list(p.devices));
  return map;
}

QVariantMap to_map(const OmemoTrustUpdatePayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("chatId", qs(p.chat_id.str()));
  map.insert("message", qs(p.message));
  map.insert("note", qs(p.note));
  return map;
}

// Uses the same two word helpers as the full encryption map, so "state" and "mode" carry the same
// numbers in both and a reader can apply an update over the earlier values.
QVariantMap to_map(const ChatEncryptionUpdate& u) {
  QVariantMap map;
  map.insert("chatId", qs(u.chat_id));
  map.insert("state", encryption_state_number(u.state));
  map.insert("namespace", qs(u.namespace_));
  map.insert("mode", encryption_mode_number(u.mode));
  return map;
}

QVariantMap to_map(const ProviderFeatureSupport& s) {
  QVariantMap map;
  map.insert("messageArchiveManagement", s.message_archive_management);
  map.insert("messageCarbons", s.message_carbons);
  map.insert("streamManagement", s.stream_management);
  map.insert("clientStateIndication", s.client_state_indication);
  map.insert("pushNotifications", s.push_notifications);
  map.insert("groupChatPushFiltering", s.group_chat_push_filtering);
  map.insert("httpFileUpload", s.http_file_upload);
  map.insert("blockingCommand", s.blocking_command);
  map.insert("pepNativeBookmarks", s.pep_native_bookmarks);
  map.insert("pep", s.pep);
  map.insert("messageDeliveryReceipts", s.message_delivery_receipts);
  // Follows archive support and not chat_markers, which goes out unchanged under the next key. It
  // is "yes" or "partial" and has no "no" form, unlike the displayed-synchronization status below.
  map.insert("chatMarkersStatus", qs(s.message_archive_management ? "yes" : "partial"));
  map.insert("chatMarkers", s.chat_markers);
  map.insert("messageDisplayedSynchronizationStatus",
             qs(s.message_displayed_synchronization ? "yes" : "no"));
  map.insert("messageDisplayedSynchronization", s.message_displayed_synchronization);
  map.insert("messageCorrection", s.message_correction);
  return map;
}

QVariantMap to_map(const ServerInfoSummary& s) {
  QVariantMap map;
  map.insert("domain", qs(s.domain));
  map.insert("ownJid", text_or_empty(s.own_jid));
  map.insert("connectionType", qs(s.connection_type));
  map.insert("authenticationType", qs(s.authentication_type));
  map.insert("fastLogin", s.fast_login);
  map.insert("resourceBinding", qs(s.resource_binding));
  map.insert("maxStanzaBytes", qs(s.max_stanza_bytes));
  map.insert("streamIdleSeconds", qs(s.stream_idle_seconds));
  map.insert("friendlyName", qs(s.friendly_name));
  map.insert("softwareName", qs(s.software_name));
  map.insert("softwareVersion", qs(s.software_version));
  map.insert("softwareOs", qs(s.software_os));
  map.insert("abuse", string_list_variant(s.abuse));
  map.insert("admin", string_list_variant(s.admin));
  map.insert("support", string_list_variant(s.support));
  map.insert("security", string_list_variant(s.security));
  map.insert("feedback", string_list_variant(s.feedback));
  return map;
}

// The feature support and the server information are nested maps, so their keys cannot clash with
// the ones at this level.
QVariantMap to_map(const ProviderInfoPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("pushNotificationsEnabled", p.push_notifications_enabled);
  map.insert("xmppPushEnabled", p.xmpp_push_enabled);
  map.insert("pushTokenAvailable", p.push_token_available);
  map.insert("backgroundActive", p.background_active);
  map.insert("mucCount", p.muc_count);
  // A double holds whole seconds exactly up to 2 to the power of 53, and it is the number type QML
  // scripts work with.
  map.insert("primedAtSecs", static_cast<double>(p.primed_at_secs));
  map.insert("groupchatFilter", p.groupchat_filter);
  map.insert("serverSupportsPush", p.server_supports_push);
  map.insert("pushServiceResponds", p.push_service_responds);
  map.insert("distributorAvailable", p.distributor_available);
  map.insert("providerFeatureSupport", to_map(p.provider_feature_support));
  map.insert("serverInfo", to_map(p.server_info));
  map.insert("pushStatus", number(p.push_status));
  return map;
}

QVariantMap to_map(const SettingsPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("notificationsSuppressed", p.notifications_suppressed);
  return map;
}

QVariantMap to_map(const CachedStickersPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("stickers", string_list_variant(p.stickers));
  map.insert("message", qs(p.message));
  return map;
}

QVariantMap to_map(const AuthProgressEvent& e) {
  QVariantMap map;
  map.insert("message", qs(e.message));
  map.insert("source", qs(e.source));
  // 1 for exactly "error" and 0 for any other word, so a new level shows as an ordinary one until
  // it is given a number here.
  map.insert("level", e.level == "error" ? 1 : 0);
  map.insert("timestamp", e.timestamp);
  return map;
}

// The coordinates go in even when "hasLocation" is false, so the flag must be read first: 0 and 0
// are also a real position.
QVariantMap to_map(const ContactLocationPayload& p) {
  QVariantMap map;
  map.insert("jid", qs(p.jid));
  map.insert("hasLocation", p.has_location);
  map.insert("latitude", p.latitude);
  map.insert("longitude", p.longitude);
  map.insert("updatedTs", static_cast<double>(p.updated_ts));
  map.insert("label", qs(p.label));
  return map;
}

QVariantMap to_map(const LocationAudiencePayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("audience", number(p.audience));
  map.insert("jids", jid_list_variant(p.jids));
  return map;
}

QVariantMap to_map(const CreateGroupServiceOption& o) {
  QVariantMap map;
  map.insert("jid", qs(o.jid));
  map.insert("name", qs(o.name));
  // The label is the text to show. A name of two spaces trims to nothing, so the JID is used; a
  // name " Rooms " is shown with its spaces, because the trimmed text serves the test alone.
  // "name" stays as given, so a reader can still see that it was blank.
  map.insert("label", qs(base::trim_white_space(o.name).empty() ? o.jid : o.name));
  return map;
}

QVariantMap to_map(const CreateGroupServicesPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("message", qs(p.message));
  map.insert("services", map_list(p.services));
  return map;
}

QVariantMap to_map(const ChannelNodeOption& o) {
  QVariantMap map;
  map.insert("channelId", qs(o.channel_id));
  map.insert("service", qs(o.service));
  map.insert("node", qs(o.node));
  map.insert("name", qs(o.name));
  map.insert("following", o.following);
  map.insert("photo", qs(o.photo));
  return map;
}

// The three lists are converted separately and stay separate, so an entry that is in two of them
// appears twice and nothing is merged here.
QVariantMap to_map(const ChannelBrowsePayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("message", qs(p.message));
  map.insert("service", qs(p.service));
  map.insert("services", map_list(p.services));
  map.insert("nodes", map_list(p.nodes));
  map.insert("discovered", map_list(p.discovered));
  return map;
}

QVariantMap to_map(const ChannelNodeAvatarPayload& p) {
  QVariantMap map;
  map.insert("channelId", qs(p.channel_id));
  map.insert("photo", qs(p.photo));
  return map;
}

QVariantMap to_map(const FollowChannelPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("channelId", qs(p.channel_id));
  map.insert("title", qs(p.title));
  map.insert("message", qs(p.message));
  return map;
}

QVariantMap to_map(const ContactBlogPayload& p) {
  QVariantMap map;
  map.insert("jid", qs(p.jid.str()));
  map.insert("hasBlog", p.has_blog);
  return map;
}

// Wraps the list in a map like the other payloads; an empty block list gives "jids" as an empty
// list, not a missing key.
QVariantMap to_map(const BlockListPayload& p) {
  QVariantMap map;
  map.insert("jids", jid_list_variant(p.jids));
  return map;
}

QVariantMap to_map(const RoomActivityPayload& p) {
  QVariantMap map;
  map.insert("chatId", qs(p.chat_id));
  map.insert("label", qs(p.label));
  return map;
}

QVariantMap to_map(const ContactStatusPayload& p) {
  QVariantMap map;
  map.insert("jid", qs(p.jid));
  map.insert("label", qs(p.label));
  map.insert("statusText", qs(p.status_text));
  return map;
}

QVariantMap to_map(const MucRoomPreviewPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("chatId", qs(p.chat_id));
  map.insert("name", qs(p.name));
  map.insert("subject", qs(p.subject));
  map.insert("description", qs(p.description));
  map.insert("photo", qs(p.photo));
  return map;
}

QVariantMap to_map(const EditTextMessagePayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("message", qs(p.message));
  map.insert("chatId", qs(p.chat_id.str()));
  map.insert("messageId", qs(p.message_id));
  return map;
}

// "mediaPath" is inserted whatever the outcome, so "success" decides whether the path may be used.
QVariantMap to_map(const DownloadMediaPayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("message", qs(p.message));
  map.insert("chatId", qs(p.chat_id.str()));
  map.insert("messageId", qs(p.message_id));
  map.insert("mediaPath", qs(p.media_path));
  return map;
}

// "loading" and "success" are independent flags copied as they are; this map does not rule out a
// combination of them.
QVariantMap to_map(const LinkPreviewFetchPayload& p) {
  QVariantMap map;
  map.insert("loading", p.loading);
  map.insert("success", p.success);
  map.insert("about", qs(p.about));
  map.insert("title", qs(p.title));
  map.insert("description", qs(p.description));
  map.insert("thumbnail", qs(p.thumbnail));
  return map;
}

// The bare outcome pair, with the same two keys that the larger payload maps use, so one reader
// can handle the outcome of either.
QVariantMap to_map(const SimplePayload& p) {
  QVariantMap map;
  map.insert("success", p.success);
  map.insert("message", qs(p.message));
  return map;
}

}  // namespace tessarin_core::qvariant
