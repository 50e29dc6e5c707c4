/*
 * Checks how model records turn into QVariantMaps: which keys a map has, which Qt type each value
 * is stored as, and what chosen values come out as. A test fills a record, converts it with
 * qvariant::to_map, then compares the whole map with a Shape through expect_shape or reads single
 * entries. Shapes catch a key that is added, lost or stored as another type; the value checks
 * cover enum numbers, fallbacks and unset fields. One test goes the other way, from a map to a
 * reply context. The tests share only constants and stateless helpers, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "tessarin_core/qvariant.hpp"

namespace {

namespace models = tessarin_core::models;
namespace enums = tessarin_core::enums;
namespace qvariant = tessarin_core::qvariant;

// Dereferences the parse result without a check, so it is only for literals that are known to be
// valid chat ids.
models::ChatId chat_id(std::string_view text) {
  return *models::ChatId::from_str(text);
}

// Every key with the Qt type QML sees.
using Shape = std::vector<std::pair<const char*, QMetaType::Type>>;

// The equal size together with the presence of each listed key means that the map has no other
// keys, as long as the shape lists no key twice. The order of the shape does not matter.
void expect_shape(const QVariantMap& map, const Shape& shape) {
  // Not fatal, so that after a wrong count the loop still runs and can name the missing key.
  EXPECT_EQ(map.size(), static_cast<int>(shape.size()));
  for (const auto& [key, type] : shape) {
    // A missing key would give an invalid QVariant and a misleading type failure below. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(map.contains(key)) << key;
    // Compares the type that is stored, not what it converts to: an Int where the shape says
    // LongLong fails, although toLongLong() would read it.
    EXPECT_EQ(map.value(key).userType(), static_cast<int>(type)) << key;
  }
}

// Short aliases keep the shape tables to one narrow entry per key. Int and LongLong stay apart
// because the width of a number is part of what is checked.
constexpr auto S = QMetaType::QString;
constexpr auto I = QMetaType::Int;
constexpr auto L = QMetaType::LongLong;
constexpr auto B = QMetaType::Bool;
constexpr auto D = QMetaType::Double;
constexpr auto V = QMetaType::QVariantList;
constexpr auto M = QMetaType::QVariantMap;

TEST(QVariantMaps, Message) {
  // Apart from the images and the link metadata below, the fields keep their defaults, so the
  // shape also shows that keys of unset fields are present with their proper type.
  models::XmppMessage message{.chat_id = chat_id("juliet@capulet.lit")};
  // Three JSON texts: a number, an object and a string. Only the string reaches the "images" list,
  // without its quotes, so three entries become one.
  message.images = {{"42"}, {"{\"a\":1}"}, {"\"https://e.example/i.png\""}};
  // The last member, the thumbnail, is left unset. It must arrive as an empty string: the shape
  // demands a QString, and the value check further down demands that it is empty.
  message.link_metadata = models::LinkMetadata{"about", "title", "description", std::nullopt};
  const auto map = qvariant::to_map(message);
  expect_shape(map, {
                        {"id", S},
                        {"chatId", S},
                        {"tempId", S},
                        {"originId", S},
                        {"stanzaId", S},
                        {"senderId", S},
                        {"senderName", S},
                        {"occupantId", S},
                        {"realSenderJid", S},
                        {"realSenderName", S},
                        {"senderPhoto", S},
                        {"type", I},
                        {"msgType", S},
                        {"text", S},
                        {"caption", S},
                        {"kind", S},
                        {"timestamp", S},
                        {"timestampUnix", L},
                        {"isOutgoing", B},
                        {"edited", B},
                        {"retracted", B},
                        {"retractedBy", S},
                        {"retractionReason", S},
                        {"readReceipt", I},
                        {"sendStatus", I},
                        {"statusMessage", S},
                        {"encryptionState", I},
                        {"encryptionMode", I},
                        {"mediaPath", S},
                        {"imageSource", S},
                        {"stickerSource", S},
                        {"thumbnailPath", S},
                        {"mimetype", S},
                        {"fileName", S},
                        {"duration", S},
                        {"isPeerToPeer", B},
                        {"jingleSid", S},
                        {"jingleTransport", S},
                        {"buttonText", S},
                        {"buttonUrl", S},
                        {"linkTitle", S},
                        {"linkDescription", S},
                        {"linkUrl", S},
                        {"linkMetaAbout", S},
                        {"linkMetaTitle", S},
                        {"linkMetaDescription", S},
                        {"linkMetaThumbnail", S},
                        {"replyToId", S},
                        {"replyToSender", S},
                        {"replyToSenderId", S},
                        {"replyToText", S},
                        {"isReplyToMe", B},
                        {"replyToMentionedJids", V},
                        {"mentionedJids", V},
                        {"images", V},
                        {"isFeedback", B},
                        {"feedbackKind", I},
                        {"feedbackSeverity", I},
                        {"feedbackActionTarget", S},
                        {"reactions", S},
                        {"reactionDetails", S},
                        {"ourReaction", S},
                        {"hasReactions", B},
                    });
  // Without a msg_type the number is 0 and the name is empty, so both keys can be read without a
  // check for null.
  EXPECT_EQ(map["type"].toInt(), 0);
  EXPECT_EQ(map["msgType"].toString(), "");
  EXPECT_EQ(map["senderId"].toString(), "");
  EXPECT_EQ(map["images"].toList(), QVariantList{"https://e.example/i.png"});
  EXPECT_EQ(map["linkMetaTitle"].toString(), "title");
  EXPECT_EQ(map["linkMetaThumbnail"].toString(), "");

  // One enum value feeds two keys: "type" carries its number, 4, and "msgType" its name,
  // "image_gallery".
  message.msg_type = enums::MessageType::ImageGallery;
  // The kind and its argument are joined by a colon into one string, here "group-devices:"
  // followed by the room address.
  message.feedback_action_target = {
      {enums::ClientFeedbackActionTarget::Kind::GroupDevices, "room@rooms.example"}};
  // 1LL << 40 does not fit in 32 bits; cut down to an int it would become 0, so this value shows
  // that the full width survives.
  message.timestamp_unix = 1LL << 40;
  const auto typed = qvariant::to_map(message);
  EXPECT_EQ(typed["type"].toInt(), 4);
  EXPECT_EQ(typed["msgType"].toString(), "image_gallery");
  EXPECT_EQ(typed["feedbackActionTarget"].toString(), "group-devices:room@rooms.example");
  EXPECT_EQ(typed["timestampUnix"].toLongLong(), 1LL << 40);
}

// The 32 keys that a chat map takes from the chat itself. The chat test adds three more for
// to_map(chat) and uses the same number in its count for the chat information.
const Shape kChatFields = {
    {"id", S},
    {"name", S},
    {"photo", S},
    {"isGroup", B},
    {"encrypted", B},
    {"mucConnected", B},
    {"mucSyncing", B},
    {"notificationSetting", I},
    {"pinned", B},
    {"discovered", B},
    {"unreadCount", L},
    {"date", S},
    {"readReceipt", I},
    {"sendStatus", I},
    {"lastMessage", S},
    {"lastMessageId", S},
    {"lastMessageType", I},
    {"lastMessageTimestamp", L},
    {"lastMessageMentionedJids", V},
    {"draft", S},
    {"hasDraft", B},
    {"initialHistorySyncing", B},
    {"fullName", S},
    {"pushName", S},
    {"businessName", S},
    {"nameUpdatedAt", L},
    {"roomTitle", S},
    {"roomSubject", S},
    {"roomDescription", S},
    {"roomNick", S},
    {"roomAutojoin", B},
    {"roomJoinPending", B},
};

TEST(QVariantMaps, ChatAndChatInformation) {
  // The draft is set but empty. That differs from no draft at all: hasDraft must be true here and
  // turns false only after the reset further down.
  models::XmppChat chat{.id = chat_id("room@rooms.example"), .draft = std::string()};
  Shape chat_shape = kChatFields;
  // The map of a chat also carries chatId, which repeats id, and the success and message keys of a
  // result, which makes 35 keys.
  chat_shape.insert(chat_shape.end(), {{"chatId", S}, {"success", B}, {"message", S}});
  const auto map = qvariant::to_map(chat);
  expect_shape(map, chat_shape);
  EXPECT_EQ(map["chatId"], map["id"]);
  EXPECT_TRUE(map["success"].toBool());
  // -1 marks a setting that was not given, which keeps it apart from the enum numbers, such as 2
  // for Never below.
  EXPECT_EQ(map["notificationSetting"].toInt(), -1);
  EXPECT_TRUE(map["hasDraft"].toBool());
  EXPECT_EQ(map["readReceipt"].toInt(), 0);

  const auto info = qvariant::to_map(models::ChatInfoPayload::from_chat(chat));
  // The 32 chat fields plus 12 further keys. The shape table is not reused because some types
  // differ: readReceipt, for instance, is a name here and a number in the chat map.
  EXPECT_EQ(info.size(), 32 + 12);
  // These fields must come out as invalid values, not as empty strings. Reading a const map gives
  // an invalid value for an absent key too, so it is the count above that notices a dropped key.
  for (const char* key : {"readReceipt", "sendStatus", "lastMessageType", "lastMessage",
                          "lastMessageId", "name", "photo", "roomNick"}) {
    EXPECT_FALSE(info[key].isValid()) << key;
  }
  // An invalid value would also read as an empty string, so the next check is needed to show that
  // the empty draft is really there.
  EXPECT_EQ(info["draft"].toString(), "");
  EXPECT_TRUE(info["draft"].isValid());

  chat.notification_setting = enums::NotificationSetting::Never;
  chat.read_receipt = enums::ReadReceipt::Delivered;
  chat.last_message_type = enums::MessageType::Voice;
  // Takes the draft away altogether, in contrast to the empty draft that the chat began with.
  chat.draft.reset();
  EXPECT_EQ(qvariant::to_map(chat)["notificationSetting"].toInt(), 2);
  EXPECT_EQ(qvariant::to_map(chat)["readReceipt"].toInt(), 2);
  EXPECT_FALSE(qvariant::to_map(chat)["hasDraft"].toBool());
  // The same chat gives names in the information map, "Delivered" and "Voice", where the chat map
  // gives numbers, such as 2 for the read receipt.
  const auto delivered = qvariant::to_map(models::ChatInfoPayload::from_chat(chat));
  EXPECT_EQ(delivered["readReceipt"].toString(), "Delivered");
  EXPECT_EQ(delivered["lastMessageType"].toString(), "Voice");
  // Without a draft the flag is still a Bool in the map and does not become an invalid value.
  EXPECT_EQ(delivered["hasDraft"].userType(), static_cast<int>(B));
}

TEST(QVariantMaps, ReplyContextFromAMap) {
  // "sender" fills the third member, and the unknown key "extra" is ignored. Keys are matched by
  // case, so "Text" leaves the fourth member empty.
  const auto context = qvariant::reply_context_from_map(
      {{"id", "m1"}, {"sender", "Nick"}, {"extra", 5}, {"Text", "no"}});
  EXPECT_EQ(context, (tessarin_core::controller::ReplyContext{"m1", "", "Nick", ""}));
  // A number is accepted as an id and read as its text, and a map in the place of the text does
  // not keep the id from being read.
  EXPECT_EQ(qvariant::reply_context_from_map({{"id", 42}, {"text", QVariantMap{}}}).id, "42");
  EXPECT_EQ(qvariant::reply_context_from_map({}), tessarin_core::controller::ReplyContext{});
}

TEST(QVariantMaps, EncryptionInfo) {
  auto info = models::EncryptionInfo{
      .chat_id = chat_id("juliet@capulet.lit"), .preference = "omemo2", .mode = "OMEMO2"};
  auto map = qvariant::to_map(info);
  // Counted before any key is read: this map is not const, and operator[] on a missing key would
  // insert it and change the size.
  EXPECT_EQ(map.size(), 23);
  // The record holds texts and the map holds numbers: the preference "omemo2" gives 1, the
  // upper-case mode text gives 0, and so does the state that was not set.
  EXPECT_EQ(map["preference"].toInt(), 1);
  EXPECT_EQ(map["mode"].toInt(), 0);
  EXPECT_EQ(map["state"].toInt(), 0);
  // An unset override is told twice, by the false flag and by -1 as the number. Once Strict is set
  // below, the pair becomes true and 1.
  EXPECT_FALSE(map["hasTrustOverride"].toBool());
  EXPECT_EQ(map["trustOverride"].toInt(), -1);
  // Three states need a string, not a Bool: unset is empty, while an explicit false reads
  // "disabled" below.
  EXPECT_EQ(map["roomForwardMentions"].toString(), "");
  EXPECT_FALSE(map["hasOmemo2OptOut"].toBool());
  info.state = "error";
  info.trust_override = enums::OmemoTrustMode::Strict;
  info.room_forward_mentions = false;
  info.omemo2_opt_out_reason = "declined";
  // Maps are snapshots of the record, so the changes above show only after another conversion.
  map = qvariant::to_map(info);
  EXPECT_EQ(map["state"].toInt(), 3);
  EXPECT_TRUE(map["hasTrustOverride"].toBool());
  EXPECT_EQ(map["trustOverride"].toInt(), 1);
  EXPECT_EQ(map["roomForwardMentions"].toString(), "disabled");
  EXPECT_EQ(map["omemo2OptOutReason"].toString(), "declined");
}

TEST(QVariantMaps, ResultPayloads) {
  models::ProviderFeatureSupport support;
  // With only the chat_markers flag set, its status text reads "partial"; the displayed
  // synchronization, whose flag was left alone, reads "no".
  support.chat_markers = true;
  const auto features = qvariant::to_map(support);
  EXPECT_EQ(features.size(), 16);
  EXPECT_EQ(features["chatMarkersStatus"].toString(), "partial");
  EXPECT_EQ(features["messageDisplayedSynchronizationStatus"].toString(), "no");

  // The time is an integer here but is stored as a Double in the map, as the shape below requires.
  models::ProviderInfoPayload provider{.primed_at_secs = 1'700'000'000};
  const auto provider_map = qvariant::to_map(provider);
  expect_shape(provider_map, {{"success", B},
                              {"pushNotificationsEnabled", B},
                              {"xmppPushEnabled", B},
                              {"pushTokenAvailable", B},
                              {"backgroundActive", B},
                              {"mucCount", I},
                              {"primedAtSecs", D},
                              {"groupchatFilter", B},
                              {"serverSupportsPush", B},
                              {"pushServiceResponds", B},
                              {"distributorAvailable", B},
                              {"providerFeatureSupport", M},
                              {"serverInfo", M},
                              {"pushStatus", I}});
  // A provider without any server information still carries the complete nested map of 17 keys, so
  // a reader can go into it without a check.
  EXPECT_EQ(provider_map["serverInfo"].toMap().size(), 17);
  EXPECT_EQ(provider_map["serverInfo"].toMap()["ownJid"].toString(), "");

  // The label falls back to the address when the name is blank: two spaces give "conf.example".
  // The name itself stays as it was, and a name with content becomes the label untrimmed, as "
  // Rooms " shows.
  const auto services = qvariant::to_map(models::CreateGroupServicesPayload{
      .services = {{"conf.example", "  ", ""}, {"muc.example", " Rooms ", ""}}, .success = true});
  const auto list = services["services"].toList();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toMap()["name"].toString(), "  ");
  EXPECT_EQ(list[0].toMap()["label"].toString(), "conf.example");
  EXPECT_EQ(list[1].toMap()["label"].toString(), " Rooms ");

  // Level names are matched by case: "Error" is not recognized and gives 0, while "error" below
  // gives 1.
  EXPECT_EQ(qvariant::to_map(models::AuthProgressEvent{.level = "Error"})["level"].toInt(), 0);
  const auto auth = qvariant::to_map(models::AuthProgressEvent{12.5, "error", "sasl", "failed"});
  expect_shape(auth, {{"message", S}, {"source", S}, {"level", I}, {"timestamp", D}});
  EXPECT_EQ(auth["level"].toInt(), 1);

  const auto location = qvariant::to_map(models::ContactLocationPayload{
      .jid = "romeo@montague.lit", .latitude = 1.5, .updated_ts = 1'700'000'123});
  EXPECT_EQ(location["updatedTs"].userType(), static_cast<int>(D));
  EXPECT_EQ(location["updatedTs"].toDouble(), 1'700'000'123.0);

  const auto audience = qvariant::to_map(models::LocationAudiencePayload{
      .jids = {*xmpp::BareJid::parse("a@b.c")}, .audience = enums::LocationAudience::Selected});
  EXPECT_EQ(audience["audience"].toInt(), 1);
  EXPECT_EQ(audience["jids"].toList(), QVariantList{"a@b.c"});

  models::OmemoDevicesPayload devices{.chat_id = chat_id("juliet@capulet.lit")};
  // Rejected must come out as 3. The last_seen value lies beyond 32 bits, so narrowing it to an
  // int would lose it.
  devices.devices.push_back({.contact_jid = *xmpp::Jid::parse("juliet@capulet.lit"),
                             .trust = enums::OmemoDeviceTrust::Rejected,
                             .last_seen = 1LL << 35});
  const auto devices_map = qvariant::to_map(devices);
  EXPECT_EQ(devices_map.size(), 4);
  const auto device = devices_map["devices"].toList()[0].toMap();
  EXPECT_EQ(device.size(), 15);
  EXPECT_EQ(device["trust"].toInt(), 3);
  EXPECT_EQ(device["lastSeen"].toLongLong(), 1LL << 35);

  // Compares the whole map at once, so an extra key or a different default would fail as well.
  EXPECT_EQ(qvariant::to_map(models::SimplePayload{}),
            (QVariantMap{{"success", false}, {"message", QString()}}));
  EXPECT_EQ(qvariant::to_map(models::LinkPreviewFetchPayload{.url = "u", .loading = true}).size(),
            6);
}

// Every result map with exactly its keys and the Qt type of each, nested maps and lists included.
TEST(QVariantMaps, ResultMapsHaveExactlyTheirKeys) {
  const auto id = chat_id("juliet@capulet.lit");
  // A full address with a resource, used for the records below that hold a contact's address.
  const auto jid = *xmpp::Jid::parse("juliet@capulet.lit/balcony");
  const models::CreateGroupServiceOption service{"conf.example", "Rooms", ""};
  const models::ChannelNodeOption node{};
  // The record name serves only to label failures; it plays no part in the comparison.
  struct Case {
    const char* record;
    QVariantMap map;
    Shape shape;
  };
  // The conversions all run while this array is built, before the first comparison. A key added to
  // one of these maps fails its case until it is listed here too.
  const Case cases[] = {
      {"OmemoDeviceInfo",
       qvariant::to_map(models::OmemoDeviceInfo{.contact_jid = jid}),
       {{"contactJid", S},
        {"namespace", S},
        {"deviceId", S},
        {"fingerprint", S},
        {"fingerprintAvailable", B},
        {"trust", I},
        {"trustSource", I},
        {"active", B},
        {"firstSeen", L},
        {"lastSeen", L},
        {"isOwnDevice", B},
        {"label", S},
        {"labelAvailable", B},
        {"labelVerified", B},
        {"pendingUpdates", I}}},
      {"OmemoDevicesPayload",
       qvariant::to_map(models::OmemoDevicesPayload{.chat_id = id}),
       {{"success", B}, {"chatId", S}, {"message", S}, {"devices", V}}},
      {"OmemoTrustUpdatePayload",
       qvariant::to_map(models::OmemoTrustUpdatePayload{.chat_id = id}),
       {{"success", B}, {"chatId", S}, {"message", S}, {"note", S}}},
      {"ChatEncryptionUpdate",
       qvariant::to_map(models::ChatEncryptionUpdate{}),
       {{"chatId", S}, {"state", I}, {"namespace", S}, {"mode", I}}},
      {"ProviderFeatureSupport",
       qvariant::to_map(models::ProviderFeatureSupport{}),
       {{"messageArchiveManagement", B},
        {"messageCarbons", B},
        {"streamManagement", B},
        {"clientStateIndication", B},
        {"pushNotifications", B},
        {"groupChatPushFiltering", B},
        {"httpFileUpload", B},
        {"blockingCommand", B},
        {"pepNativeBookmarks", B},
        {"pep", B},
        {"messageDeliveryReceipts", B},
        {"chatMarkersStatus", S},
        {"chatMarkers", B},
        {"messageDisplayedSynchronizationStatus", S},
        {"messageDisplayedSynchronization", B},
        {"messageCorrection", B}}},
      {"ServerInfoSummary",
       qvariant::to_map(models::ServerInfoSummary{.abuse = {"mailto:abuse@e.example"}}),
       {{"domain", S},
        {"ownJid", S},
        {"connectionType", S},
        {"authenticationType", S},
        {"fastLogin", B},
        {"resourceBinding", S},
        {"maxStanzaBytes", S},
        {"streamIdleSeconds", S},
        {"friendlyName", S},
        {"softwareName", S},
        {"softwareVersion", S},
        {"softwareOs", S},
        {"abuse", V},
        {"admin", V},
        {"support", V},
        {"security", V},
        {"feedback", V}}},
      {"SettingsPayload",
       qvariant::to_map(models::SettingsPayload{}),
       {{"success", B}, {"notificationsSuppressed", B}}},
      {"CachedStickersPayload",
       qvariant::to_map(models::CachedStickersPayload{}),
       {{"success", B}, {"stickers", V}, {"message", S}}},
      {"ContactLocationPayload",
       qvariant::to_map(models::ContactLocationPayload{}),
       {{"jid", S},
        {"hasLocation", B},
        {"latitude", D},
        {"longitude", D},
        {"updatedTs", D},
        {"label", S}}},
      {"LocationAudiencePayload",
       qvariant::to_map(models::LocationAudiencePayload{}),
       {{"success", B}, {"audience", I}, {"jids", V}}},
      {"CreateGroupServiceOption",
       qvariant::to_map(service),
       {{"jid", S}, {"name", S}, {"label", S}}},
      {"CreateGroupServicesPayload",
       qvariant::to_map(models::CreateGroupServicesPayload{}),
       {{"success", B}, {"message", S}, {"services", V}}},
      {"ChannelNodeOption",
       qvariant::to_map(node),
       {{"channelId", S},
        {"service", S},
        {"node", S},
        {"name", S},
        {"following", B},
        {"photo", S}}},
      {"ChannelBrowsePayload",
       qvariant::to_map(models::ChannelBrowsePayload{}),
       {{"success", B},
        {"message", S},
        {"service", S},
        {"services", V},
        {"nodes", V},
        {"discovered", V}}},
      {"ChannelNodeAvatarPayload",
       qvariant::to_map(models::ChannelNodeAvatarPayload{}),
       {{"channelId", S}, {"photo", S}}},
      {"FollowChannelPayload",
       qvariant::to_map(models::FollowChannelPayload{}),
       {{"success", B}, {"channelId", S}, {"title", S}, {"message", S}}},
      {"ContactBlogPayload",
       qvariant::to_map(models::ContactBlogPayload{.jid = jid}),
       {{"jid", S}, {"hasBlog", B}}},
      {"BlockListPayload", qvariant::to_map(models::BlockListPayload{}), {{"jids", V}}},
      {"RoomActivityPayload",
       qvariant::to_map(models::RoomActivityPayload{}),
       {{"chatId", S}, {"label", S}}},
      {"ContactStatusPayload",
       qvariant::to_map(models::ContactStatusPayload{}),
       {{"jid", S}, {"label", S}, {"statusText", S}}},
      {"MucRoomPreviewPayload",
       qvariant::to_map(models::MucRoomPreviewPayload{}),
       {{"success", B},
        {"chatId", S},
        {"name", S},
        {"subject", S},
        {"description", S},
        {"photo", S}}},
      {"EditTextMessagePayload",
       qvariant::to_map(models::EditTextMessagePayload{.chat_id = id}),
       {{"success", B}, {"message", S}, {"chatId", S}, {"messageId", S}}},
      {"DownloadMediaPayload",
       qvariant::to_map(models::DownloadMediaPayload{.chat_id = id}),
       {{"success", B}, {"message", S}, {"chatId", S}, {"messageId", S}, {"mediaPath", S}}},
      {"LinkPreviewFetchPayload",
       qvariant::to_map(models::LinkPreviewFetchPayload{}),
       {{"loading", B},
        {"success", B},
        {"about", S},
        {"title", S},
        {"description", S},
        {"thumbnail", S}}},
      {"SimplePayload",
       qvariant::to_map(models::SimplePayload{}),
       {{"success", B}, {"message", S}}},
  };
  for (const auto& c : cases) {
    // Failures are reported from lines inside expect_shape, which look alike for every record; the
    // trace adds the record's name and lasts for one turn of the loop.
    SCOPED_TRACE(c.record);
    expect_shape(c.map, c.shape);
  }

  // With only the chat id set, the 23 keys are all there, including those of unset values such as
  // trustOverride and omemo2OptOutReason.
  const auto info = qvariant::to_map(models::EncryptionInfo{.chat_id = id});
  expect_shape(info, {{"success", B},
                      {"chatId", S},
                      {"preference", I},
                      {"mode", I},
                      {"namespace", S},
                      {"state", I},
                      {"errorMessage", S},
                      {"message", S},
                      {"effectiveTrustMode", I},
                      {"hasTrustOverride", B},
                      {"trustOverride", I},
                      {"pendingDeviceCount", I},
                      {"rejectedDeviceCount", I},
                      {"automaticallyTrustedDeviceCount", I},
                      {"verifiedDeviceCount", I},
                      {"affectedMemberCount", I},
                      {"hasEligibleRecipient", B},
                      {"hasOmemo2Devices", B},
                      {"modePending", B},
                      {"hasOmemo2OptOut", B},
                      {"omemo2OptOutReason", S},
                      {"mucPublic", B},
                      {"roomForwardMentions", S}});

  // Nested records keep their order and are maps of their own.
  models::ChannelBrowsePayload browse;
  // Two services with different addresses, so that a changed order would show at index 1.
  browse.services = {service, {"muc.example", "", ""}};
  browse.nodes = {node};
  const auto browse_map = qvariant::to_map(browse);
  const auto services = browse_map["services"].toList();
  ASSERT_EQ(services.size(), 2);
  // The shape above says only that "services" is a list; this checks that an element is stored as
  // a map.
  EXPECT_EQ(services[0].userType(), static_cast<int>(M));
  EXPECT_EQ(services[1].toMap()["jid"].toString(), "muc.example");
  EXPECT_EQ(browse_map["nodes"].toList().size(), 1);
  // A missing key would also read as an empty list; the ChannelBrowsePayload case above is what
  // requires the key.
  EXPECT_TRUE(browse_map["discovered"].toList().isEmpty());
  // The list type alone says nothing of its elements: the address must arrive as a plain string
  // with its "mailto:" prefix kept.
  EXPECT_EQ(
      qvariant::to_map(models::ServerInfoSummary{.abuse = {"mailto:abuse@e.example"}})["abuse"]
          .toList(),
      QVariantList{"mailto:abuse@e.example"});
}

}  // namespace
