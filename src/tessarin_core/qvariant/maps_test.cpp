#include <gtest/gtest.h>

#include "tessarin_core/qvariant.hpp"

namespace {

namespace models = tessarin_core::models;
namespace enums = tessarin_core::enums;
namespace qvariant = tessarin_core::qvariant;

models::ChatId chat_id(std::string_view text) {
  return *models::ChatId::from_str(text);
}

// Every key with the Qt type QML sees.
using Shape = std::vector<std::pair<const char*, QMetaType::Type>>;

void expect_shape(const QVariantMap& map, const Shape& shape) {
  EXPECT_EQ(map.size(), static_cast<int>(shape.size()));
  for (const auto& [key, type] : shape) {
    ASSERT_TRUE(map.contains(key)) << key;
    EXPECT_EQ(map.value(key).userType(), static_cast<int>(type)) << key;
  }
}

constexpr auto S = QMetaType::QString;
constexpr auto I = QMetaType::Int;
constexpr auto L = QMetaType::LongLong;
constexpr auto B = QMetaType::Bool;
constexpr auto D = QMetaType::Double;
constexpr auto V = QMetaType::QVariantList;
constexpr auto M = QMetaType::QVariantMap;

TEST(QVariantMaps, Message) {
  models::XmppMessage message{.chat_id = chat_id("juliet@capulet.lit")};
  message.images = {{"42"}, {"{\"a\":1}"}, {"\"https://e.example/i.png\""}};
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
  EXPECT_EQ(map["type"].toInt(), 0);
  EXPECT_EQ(map["msgType"].toString(), "");
  EXPECT_EQ(map["senderId"].toString(), "");
  EXPECT_EQ(map["images"].toList(), QVariantList{"https://e.example/i.png"});
  EXPECT_EQ(map["linkMetaTitle"].toString(), "title");
  EXPECT_EQ(map["linkMetaThumbnail"].toString(), "");

  message.msg_type = enums::MessageType::ImageGallery;
  message.feedback_action_target = {
      {enums::ClientFeedbackActionTarget::Kind::GroupDevices, "room@rooms.example"}};
  message.timestamp_unix = 1LL << 40;
  const auto typed = qvariant::to_map(message);
  EXPECT_EQ(typed["type"].toInt(), 4);
  EXPECT_EQ(typed["msgType"].toString(), "image_gallery");
  EXPECT_EQ(typed["feedbackActionTarget"].toString(), "group-devices:room@rooms.example");
  EXPECT_EQ(typed["timestampUnix"].toLongLong(), 1LL << 40);
}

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
  models::XmppChat chat{.id = chat_id("room@rooms.example"), .draft = std::string()};
  Shape chat_shape = kChatFields;
  chat_shape.insert(chat_shape.end(), {{"chatId", S}, {"success", B}, {"message", S}});
  const auto map = qvariant::to_map(chat);
  expect_shape(map, chat_shape);
  EXPECT_EQ(map["chatId"], map["id"]);
  EXPECT_TRUE(map["success"].toBool());
  EXPECT_EQ(map["notificationSetting"].toInt(), -1);
  EXPECT_TRUE(map["hasDraft"].toBool());
  EXPECT_EQ(map["readReceipt"].toInt(), 0);

  const auto info = qvariant::to_map(models::ChatInfoPayload::from_chat(chat));
  EXPECT_EQ(info.size(), 32 + 12);
  for (const char* key : {"readReceipt", "sendStatus", "lastMessageType", "lastMessage",
                          "lastMessageId", "name", "photo", "roomNick"}) {
    EXPECT_FALSE(info[key].isValid()) << key;
  }
  EXPECT_EQ(info["draft"].toString(), "");
  EXPECT_TRUE(info["draft"].isValid());

  chat.notification_setting = enums::NotificationSetting::Never;
  chat.read_receipt = enums::ReadReceipt::Delivered;
  chat.last_message_type = enums::MessageType::Voice;
  chat.draft.reset();
  EXPECT_EQ(qvariant::to_map(chat)["notificationSetting"].toInt(), 2);
  EXPECT_EQ(qvariant::to_map(chat)["readReceipt"].toInt(), 2);
  EXPECT_FALSE(qvariant::to_map(chat)["hasDraft"].toBool());
  const auto delivered = qvariant::to_map(models::ChatInfoPayload::from_chat(chat));
  EXPECT_EQ(delivered["readReceipt"].toString(), "Delivered");
  EXPECT_EQ(delivered["lastMessageType"].toString(), "Voice");
  EXPECT_EQ(delivered["hasDraft"].userType(), static_cast<int>(B));
}

TEST(QVariantMaps, ReplyContextFromAMap) {
  const auto context = qvariant::reply_context_from_map(
      {{"id", "m1"}, {"sender", "Nick"}, {"extra", 5}, {"Text", "no"}});
  EXPECT_EQ(context, (tessarin_core::controller::ReplyContext{"m1", "", "Nick", ""}));
  EXPECT_EQ(qvariant::reply_context_from_map({{"id", 42}, {"text", QVariantMap{}}}).id, "42");
  EXPECT_EQ(qvariant::reply_context_from_map({}), tessarin_core::controller::ReplyContext{});
}

TEST(QVariantMaps, EncryptionInfo) {
  auto info = models::EncryptionInfo{
      .chat_id = chat_id("juliet@capulet.lit"), .preference = "omemo2", .mode = "OMEMO2"};
  auto map = qvariant::to_map(info);
  EXPECT_EQ(map.size(), 23);
  EXPECT_EQ(map["preference"].toInt(), 1);
  EXPECT_EQ(map["mode"].toInt(), 0);
  EXPECT_EQ(map["state"].toInt(), 0);
  EXPECT_FALSE(map["hasTrustOverride"].toBool());
  EXPECT_EQ(map["trustOverride"].toInt(), -1);
  EXPECT_EQ(map["roomForwardMentions"].toString(), "");
  EXPECT_FALSE(map["hasOmemo2OptOut"].toBool());
  info.state = "error";
  info.trust_override = enums::OmemoTrustMode::Strict;
  info.room_forward_mentions = false;
  info.omemo2_opt_out_reason = "declined";
  map = qvariant::to_map(info);
  EXPECT_EQ(map["state"].toInt(), 3);
  EXPECT_TRUE(map["hasTrustOverride"].toBool());
  EXPECT_EQ(map["trustOverride"].toInt(), 1);
  EXPECT_EQ(map["roomForwardMentions"].toString(), "disabled");
  EXPECT_EQ(map["omemo2OptOutReason"].toString(), "declined");
}

TEST(QVariantMaps, ResultPayloads) {
  models::ProviderFeatureSupport support;
  support.chat_markers = true;
  const auto features = qvariant::to_map(support);
  EXPECT_EQ(features.size(), 16);
  EXPECT_EQ(features["chatMarkersStatus"].toString(), "partial");
  EXPECT_EQ(features["messageDisplayedSynchronizationStatus"].toString(), "no");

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
  EXPECT_EQ(provider_map["serverInfo"].toMap().size(), 17);
  EXPECT_EQ(provider_map["serverInfo"].toMap()["ownJid"].toString(), "");

  const auto services = qvariant::to_map(models::CreateGroupServicesPayload{
      .services = {{"conf.example", "  ", ""}, {"muc.example", " Rooms ", ""}}, .success = true});
  const auto list = services["services"].toList();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toMap()["name"].toString(), "  ");
  EXPECT_EQ(list[0].toMap()["label"].toString(), "conf.example");
  EXPECT_EQ(list[1].toMap()["label"].toString(), " Rooms ");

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
  devices.devices.push_back({.contact_jid = *xmpp::Jid::parse("juliet@capulet.lit"),
                             .trust = enums::OmemoDeviceTrust::Rejected,
                             .last_seen = 1LL << 35});
  const auto devices_map = qvariant::to_map(devices);
  EXPECT_EQ(devices_map.size(), 4);
  const auto device = devices_map["devices"].toList()[0].toMap();
  EXPECT_EQ(device.size(), 15);
  EXPECT_EQ(device["trust"].toInt(), 3);
  EXPECT_EQ(device["lastSeen"].toLongLong(), 1LL << 35);

  EXPECT_EQ(qvariant::to_map(models::SimplePayload{}),
            (QVariantMap{{"success", false}, {"message", QString()}}));
  EXPECT_EQ(qvariant::to_map(models::LinkPreviewFetchPayload{.url = "u", .loading = true}).size(),
            6);
}

}  // namespace
