// The message list: its rows and roles, its order, and the operations that keep it ordered, each
// list checked by Qt's model tester as it changes.

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QMetaProperty>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <string>
#include <vector>

#include "tessarin/gui/message_list.hpp"

namespace {
namespace message_list_test {

namespace models = tessarin_core::models;
namespace enums = tessarin_core::enums;
using namespace tessarin::gui::message_list;

// Every message gets the same chat and the text "body", so two of them differ only by id and time.
// ReplyPreviewText relies on that text.
models::XmppMessage message_at(std::string id, std::int64_t ts) {
  models::XmppMessage m{.id = std::move(id),
                        .chat_id = *models::ChatId::from_str("peer@example.org")};
  m.timestamp_unix = ts;
  m.text = "body";
  return m;
}

// Goes through from_message so that the derived fields are filled as for a real message. An empty
// id gives a row without any identity, which the merge test uses on purpose.
MessageListItem row_at(const std::string& id, std::int64_t ts) {
  return MessageListItem::from_message(message_at(id, ts), QVariant());
}

// A model under Qt's model tester, with a count of each kind of notification.
struct TestedList {
  MessageListModel model;
  // Declared after the model, so it is destroyed before the model it watches.
  std::unique_ptr<QAbstractItemModelTester> tester;
  int resets = 0;
  int inserts = 0;
  int removes = 0;
  int changes = 0;

  // The rows are set before the signals are connected, so the first reset is not counted and each
  // test starts from zero. reset_rows keeps the order it is given, so a test that goes on to merge
  // or update must pass its rows newest first.
  explicit TestedList(std::vector<MessageListItem> start = {}) {
    register_meta_types();
    model.reset_rows(std::move(start));
    // In Fatal mode a broken model rule, such as a wrong row range in a notification, ends the
    // whole test program instead of failing one expectation.
    tester = std::make_unique<QAbstractItemModelTester>(
        &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
    // Counts rows, not signals: one notification for rows 2 to 4 adds 3.
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [this](const QModelIndex&, int first, int last) { inserts += last - first + 1; });
    QObject::connect(
        &model, &QAbstractItemModel::rowsRemoved,
        [this](const QModelIndex&, int first, int last) { removes += last - first + 1; });
    // Counts signals, not rows, so the numbers expected below hold only while each changed row is
    // announced by its own dataChanged.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++changes; });
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& row : model.rows()) out.push_back(row.id.toStdString());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST(MessageListRoles, SeventyFiveRolesFromUserRoleAndAGadgetWithTheFirstSeventyFour) {
  register_meta_types();
  MessageListModel model;
  auto names = model.roleNames();
  ASSERT_EQ(names.size(), 75);
  EXPECT_EQ(names.value(Qt::UserRole), "id");
  EXPECT_EQ(names.value(Qt::UserRole + 14), "timestampUnix");
  EXPECT_EQ(names.value(Qt::UserRole + 69), "formattedBlocks");
  EXPECT_EQ(names.value(Qt::UserRole + 73), "feedbackActionTarget");
  EXPECT_EQ(names.value(Qt::UserRole + 74), "mention_data");

  const QMetaObject& meta = MessageListItem::staticMetaObject;
  EXPECT_STREQ(meta.className(), "MessageListItem");
  // The gadget has no base class, so its property indexes start at 0 and can be compared directly
  // with role offsets. Role 74 has no property, which is why the loop below stops at 73.
  EXPECT_EQ(meta.propertyCount(), 74);
  EXPECT_EQ(QMetaType::type("MessageListItem"), qMetaTypeId<MessageListItem>());
  EXPECT_NE(qMetaTypeId<models::MentionData>(), qMetaTypeId<MessageListItem>());

  MessageListItem row = row_at("a", 5);
  // The first index past the end and a negative one are both refused, so a role outside the range
  // reads as an invalid variant.
  EXPECT_FALSE(row.role_value(75).isValid());
  EXPECT_FALSE(row.role_value(-1).isValid());
  EXPECT_EQ(row.role_value(14).value<qint64>(), 5);
  EXPECT_TRUE(row.role_value(74).canConvert<models::MentionData>());
  // Every property reads the role of the same number.
  for (int i = 0; i < 74; ++i) {
    EXPECT_EQ(names.value(Qt::UserRole + i), meta.property(i).name());
    EXPECT_EQ(meta.property(i).readOnGadget(&row), row.role_value(i)) << i;
  }
}

TEST(MessageListRoles, DerivedRolesOfAMessage) {
  models::XmppMessage m = message_at("m1", 100);
  m.msg_type = enums::MessageType::LiveLocation;
  // An occupant address: the part after the slash, "alice", becomes the sender name, while
  // senderId keeps the whole address.
  m.sender_id = *models::MessageSender::from_str("room@muc.example.org/alice");
  m.kind = "groupchat";
  m.mentioned_jids = {"a@example.org", "b@example.org"};
  m.reference_jids = {*xmpp::Jid::parse("c@example.org")};
  // Three shapes of mention: a group with both ends of its range, a person with only a begin and
  // no notify value, and a person without an address.
  m.explicit_mentions = {
      {.target = {models::MentionGroup::Moderators},
       .notify = models::MentionNotify::Active,
       .begin = 3,
       .end = 9},
      {.target = {models::MentionTarget::Individual{.jid = *xmpp::Jid::parse("d@example.org")}},
       .begin = 1},
      {.target = {models::MentionTarget::Individual{}},
       .notify = models::MentionNotify::Suppressed},
  };
  m.readers = {{.id = "r@example.org", .name = "R", .photo = ""}};
  m.translations = {{.lang = "de", .body = "Hallo", .source_lang = "en", .engine = "x"}};
  // Each entry is JSON text. The two strings lose their quotes and the number 42 is dropped, so
  // three entries give two images.
  m.images = {{"\"https://example.org/a.png\""}, {"42"}, {"\"b\""}};
  m.live_location = models::LiveLocationMeta{.session_id = "s", .expires_ts = 77};
  m.feedback_action_target = enums::ClientFeedbackActionTarget{
      .kind = enums::ClientFeedbackActionTarget::Kind::Group, .jid = "room@muc.example.org"};
  m.link_metadata = models::LinkMetadata{.about = "u", .title = "t", .description = "d"};

  MessageListItem row = MessageListItem::from_message(m, QVariant(QVariantList{1}));
  EXPECT_EQ(row.msgType, "live_location");
  EXPECT_EQ(row.messageType, 14);
  EXPECT_EQ(row.senderId, "room@muc.example.org/alice");
  EXPECT_EQ(row.senderName, "alice");
  EXPECT_EQ(row.mentionedJids, "a@example.org\nb@example.org");
  // One line per mention, the references first and then the explicit ones in message order. A
  // range is shown only for the mention with both ends, an unset notify value reads "Normal", and
  // a missing address turns the person into "Unknown".
  EXPECT_EQ(row.mentionDetails,
            "XEP-0372 · Individual · c@example.org\n"
            "XEP-0513 · Group · Moderators · Active · Range 3–9\n"
            "XEP-0513 · Individual · d@example.org · Normal\n"
            "XEP-0513 · Unknown · Suppressed");
  QVariantList readers = row.readers.toList();
  ASSERT_EQ(readers.size(), 1);
  EXPECT_EQ(readers[0].toMap().value("id"), "r@example.org");
  EXPECT_EQ(readers[0].toMap().value("photo"), "");
  QVariantMap translation = row.translations.toList().value(0).toMap();
  EXPECT_EQ(translation.value("text"), "Hallo");
  EXPECT_EQ(translation.value("sourceLang"), "en");
  EXPECT_TRUE(row.hasTranslations);
  EXPECT_EQ(row.images.toList(), (QVariantList{"https://example.org/a.png", "b"}));
  EXPECT_EQ(row.liveLocationExpires, 77);
  EXPECT_EQ(row.feedbackActionTarget, "group:room@muc.example.org");
  EXPECT_EQ(row.linkMetaTitle, "t");
  EXPECT_EQ(row.linkMetaThumbnail, "");
  EXPECT_EQ(row.formattedBlocks.toList(), QVariantList{1});
  EXPECT_EQ(row.mention_data, models::MentionData::from(m));
  // Without a location every location role is empty.
  EXPECT_EQ(row.locationLatitude, 0.0);
  EXPECT_EQ(row.locationAccuracy, 0.0);
  EXPECT_FALSE(row.locationHasAccuracy);
  EXPECT_EQ(row.locationLabel, "");

  // An accuracy of 0.0 is a given value. locationAccuracy reads 0.0 with and without it, so only
  // locationHasAccuracy tells the two apart.
  m.location = models::GeoLocation{.latitude = 1.5, .longitude = -2.0, .accuracy = 0.0};
  row = MessageListItem::from_message(m, QVariant());
  EXPECT_EQ(row.locationLatitude, 1.5);
  EXPECT_TRUE(row.locationHasAccuracy);
  // An invalid variant also converts to an empty list, so this accepts either form for a message
  // without readers.
  EXPECT_FALSE(
      MessageListItem::from_message(message_at("x", 1), QVariant()).readers.toList().size());
}

TEST(MessageListRoles, BlocksAndCapitalisation) {
  using tessarin_core::format::Block;
  using tessarin_core::format::BlockKind;
  QVariantList blocks =
      blocks_to_variant({{.text = "<p>a</p>"},
                         {.text = "q", .kind = BlockKind::Quote, .depth = 2, .bottom_link = 1},
                         {.text = "c", .kind = BlockKind::Code}})
          .toList();
  ASSERT_EQ(blocks.size(), 3);
  EXPECT_EQ(blocks[0].toMap().value("type"), "html");
  // Compares the whole map, so an added or renamed key fails here, not only a wrong value.
  EXPECT_EQ(blocks[1].toMap(),
            (QVariantMap{{"type", "quote"}, {"depth", 2}, {"bottomLink", 1}, {"html", "q"}}));
  EXPECT_EQ(blocks[2].toMap().value("type"), "code");

  struct CapitalCase {
    QString in;
    QString out;
  };
  // The result can be longer than the input, as "ß" becomes "SS". The emoji takes two UTF-16
  // units, so the first character must be read as a pair and not as a single QChar.
  const CapitalCase cases[] = {
      {"", ""},
      {"moderators", "Moderators"},
      {QString::fromUtf8("ßa"), "SSa"},
      {QString::fromUtf8("😀x"), QString::fromUtf8("😀x")},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize(c.in), c.out) << c.in.toStdString();
}

TEST(MessageListOrder, NewestFirstThenGreaterIdInUtf8ByteOrder) {
  struct OrderCase {
    std::string a;
    std::int64_t a_ts;
    std::string b;
    std::int64_t b_ts;
    std::strong_ordering expected;
  };
  // The time decides first: "a" at 2 stands above "b" at 1 although its id is smaller. At equal
  // times a longer id beats its own prefix, so "ab" stands above "a", and negative times compare
  // as signed numbers.
  const OrderCase cases[] = {
      {"a", 2, "b", 1, std::strong_ordering::less},
      {"b", 1, "a", 1, std::strong_ordering::less},
      {"a", 1, "a", 1, std::strong_ordering::equal},
      {"ab", 1, "a", 1, std::strong_ordering::less},
      {"a", -1, "z", -2, std::strong_ordering::less},
      // UTF-16 puts U+FFFD after a surrogate pair; UTF-8 bytes put the emoji after it.
      {"\xF0\x9F\x98\x80", 1, "\xEF\xBF\xBD", 1, std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_messages_newest_first(row_at(c.a, c.a_ts), row_at(c.b, c.b_ts)), c.expected)
        << c.a << " " << c.b;
  }
  // At time 1 the empty id is the smallest, so "y" comes before both empty rows, which have equal
  // keys and take the last two places.
  auto keyed = keyed_newest_first({row_at("", 1), row_at("x", 2), row_at("", 1), row_at("y", 1)});
  ASSERT_EQ(keyed.size(), 4u);
  EXPECT_EQ(keyed[0].first.id, "x");
  EXPECT_EQ(keyed[1].first.id, "y");
  EXPECT_EQ(keyed[2].first.timestamp, 1);
}

TEST(MessageListIdentity, AnyOfFourIdsAndNeverTheEmptyKey) {
  MessageListItem row = row_at("", 1);
  row.originId = "o";
  row.stanzaId = "s";
  // The empty id and tempId are left out, and the rest keep the field order, origin id before
  // stanza id.
  EXPECT_EQ(message_identity_list(row), (std::vector<QString>{"o", "s"}));
  EXPECT_TRUE(message_identity_matches(row, "s"));
  // The row does have empty ids, yet the empty key must not match them. Otherwise unrelated rows
  // that each lack some id would be taken for one message.
  EXPECT_FALSE(message_identity_matches(row, ""));
  EXPECT_FALSE(message_identity_matches(row, "x"));
}

TEST(MessageListMerge, APageIntoAnEmptyListIsOneReset) {
  TestedList list;
  merge_history_items(list.model, {row_at("a", 1), row_at("c", 3), row_at("b", 2)});
  EXPECT_EQ(list.ids(), (Ids{"c", "b", "a"}));
  // The view is told once for the whole page, with no insert notification for its three rows.
  EXPECT_EQ(list.resets, 1);
  EXPECT_EQ(list.inserts, 0);
}

TEST(MessageListMerge, NewRowsInPlaceRepeatsAndKnownRowsAsUpdates) {
  TestedList list({row_at("e", 50), row_at("c", 30), row_at("a", 10)});
  MessageListItem known = row_at("c2", 30);
  // The ids "c2" and "c" differ, so only the origin id ties this copy to the row already in the
  // list.
  known.originId = "c";
  known.text = "edited";
  MessageListItem first = row_at("d", 40);
  first.stanzaId = "s-d";
  MessageListItem repeat = row_at("d", 40);
  repeat.stanzaId = "s-d";
  repeat.text = "again";
  merge_history_items(list.model, {row_at("b", 20), known, first, repeat, row_at("f", 60),
                                   row_at("", 30), row_at("", 30)});
  // Rows without identity are new every time; equal keys land below the row already there.
  EXPECT_EQ(list.ids(), (Ids{"f", "e", "d", "c2", "", "", "b", "a"}));
  // The new rows are b, d, f and the two without identity. The copy of c and the repeat of d are
  // updates, so 3 rows become 8. The new id "c2" still sorts between d and the empty ids, so that
  // row need not move.
  EXPECT_EQ(list.inserts, 5);
  // The page holds d twice and the later copy wins.
  EXPECT_EQ(list.model.rows()[2].text, "again");
  EXPECT_EQ(list.model.rows()[3].text, "edited");
  EXPECT_EQ(list.model.rows()[3].originId, "c");
  EXPECT_EQ(list.resets, 0);
}

TEST(MessageListMerge, EqualTimestampsOrderByIdBytes) {
  TestedList list({row_at("m", 5)});
  merge_history_items(list.model, {row_at("n", 5), row_at("l", 5)});
  EXPECT_EQ(list.ids(), (Ids{"n", "m", "l"}));
  // Single rows follow the same order as a page: at equal times "z" goes to the top and "a" to the
  // very end.
  update_message_model(list.model, row_at("z", 5));
  update_message_model(list.model, row_at("a", 5));
  EXPECT_EQ(list.ids(), (Ids{"z", "n", "m", "l", "a"}));
}

TEST(MessageListMerge, ReplaceSortsInOneReset) {
  TestedList list({row_at("old", 1)});
  replace_history_items(list.model, {row_at("a", 1), row_at("b", 3)});
  // The earlier row is gone: a replacement does not merge with what the list held.
  EXPECT_EQ(list.ids(), (Ids{"b", "a"}));
  EXPECT_EQ(list.resets, 1);
}

TEST(MessageListUpdate, InPlaceOrMovedWhenTheKeyChanges) {
  TestedList list({row_at("c", 30), row_at("b", 20), row_at("a", 10)});
  MessageListItem same = row_at("b", 20);
  same.text = "new";
  update_message_model(list.model, same);
  EXPECT_EQ(list.changes, 1);
  // Time and id are unchanged, so the row keeps its place and the view gets one dataChanged.
  EXPECT_EQ(list.inserts + list.removes, 0);
  EXPECT_EQ(list.model.rows()[1].text, "new");

  // Known by its temporary id; now newer than every row.
  MessageListItem moved = row_at("server-id", 40);
  // Matches the old row's id, not its tempId: an id of the new copy is compared with all the ids
  // of a row.
  moved.tempId = "a";
  update_message_model(list.model, moved);
  EXPECT_EQ(list.ids(), (Ids{"server-id", "c", "b"}));
  // A move is announced as one removal and one insertion, not as a Qt row move.
  EXPECT_EQ(list.removes, 1);
  EXPECT_EQ(list.inserts, 1);
}

TEST(MessageListUpdate, MergeKeepsWhatTheOldRowKnew) {
  MessageListItem old_row = row_at("m", 1);
  old_row.isOutgoing = true;
  old_row.senderName = "me";
  old_row.senderPhoto = "file:///me.png";
  old_row.mediaPath = "/home/u/.cache/file.jpg";
  old_row.readReceipt = 3;
  old_row.reactions = "👍";
  old_row.reactionDetails = "d";
  old_row.ourReaction = "👍";
  old_row.hasReactions = true;
  old_row.stanzaId = "s";
  old_row.originId = "o";
  old_row.replyToId = "r";
  old_row.replyToSender = "bob";
  old_row.replyToText = "quote";

  MessageListItem update = row_at("m", 1);
  update.mediaPath = "https://example.org/file.jpg";
  update.readReceipt = 1;
  update.senderPhoto = "file:///other.png";
  MessageListItem merged = merge_existing_fields(old_row, update);
  // The downloaded file is kept although the update names a remote address. Taking the new path
  // would lose the local copy from the row.
  EXPECT_EQ(merged.mediaPath, "/home/u/.cache/file.jpg");
  EXPECT_EQ(merged.readReceipt, 3);
  EXPECT_TRUE(merged.isOutgoing);
  EXPECT_EQ(merged.senderName, "me");
  // The old photo is kept here even though the update brings a different one.
  EXPECT_EQ(merged.senderPhoto, "file:///me.png");
  EXPECT_TRUE(merged.hasReactions);
  EXPECT_EQ(merged.ourReaction, "👍");
  EXPECT_EQ(merged.stanzaId, "s");
  EXPECT_EQ(merged.originId, "o");
  // The update names no replied message, so the quote is taken over from the old row.
  EXPECT_EQ(merged.replyToSender, "bob");
  EXPECT_EQ(merged.replyToText, "quote");

  // What the update carries wins: its own reactions, quote, higher receipt, and a remote
  // address replaces a remote one.
  old_row.isOutgoing = false;
  old_row.mediaPath = "https://example.org/old.jpg";
  update.readReceipt = 3;
  update.hasReactions = true;
  update.reactions = "❤";
  update.replyToId = "r2";
  update.senderPhoto = "";
  merged = merge_existing_fields(old_row, update);
  EXPECT_EQ(merged.mediaPath, "https://example.org/file.jpg");
  EXPECT_EQ(merged.reactions, "❤");
  EXPECT_EQ(merged.replyToId, "r2");
  // The update replies to "r2", so its empty quote stays empty. The old text belongs to "r" and
  // must not appear under another reply.
  EXPECT_EQ(merged.replyToText, "");
  EXPECT_EQ(merged.senderPhoto, "file:///me.png");
  EXPECT_FALSE(merged.isOutgoing);

  // Through the list: a reloaded copy never lowers the receipt shown.
  TestedList list({old_row});
  MessageListItem reloaded = row_at("m", 1);
  reloaded.readReceipt = 1;
  // The update path runs the same merge: receipt 3 stays over 1, and the reactions survive because
  // the reloaded copy carries none.
  update_message_model(list.model, reloaded);
  EXPECT_EQ(list.model.rows()[0].readReceipt, 3);
  EXPECT_EQ(list.model.rows()[0].reactions, "👍");
}

TEST(MessageListUpdate, ReplyPreviewText) {
  MessageListItem row = row_at("m", 1);
  EXPECT_EQ(reply_preview_text_from_item(row), QString("body"));
  row.text = "";
  // With neither text nor caption the result is nullopt, which a caller can tell from an empty
  // string.
  EXPECT_EQ(reply_preview_text_from_item(row), std::nullopt);
  row.caption = "cap";
  EXPECT_EQ(reply_preview_text_from_item(row), QString("cap"));
}

TEST(MessageListPhotos, OccupantAndBareJidUpdates) {
  auto from = [](const std::string& id, const std::string& sender) {
    MessageListItem row = row_at(id, 1);
    row.senderId = QString::fromStdString(sender);
    return row;
  };
  // All four rows share one time and are not in list order. They stay as given because neither the
  // start nor the photo updates sort, so the photos below can be read by position.
  TestedList list({from("1", "room@muc.example.org/alice"), from("2", "room@muc.example.org/bob"),
                   from("3", "carol@example.org/phone"), from("4", "carol@example.org")});
  using Update = tessarin_core::models::SenderPhotoUpdate;
  // The nick "alice" is joined with its room and reaches only that occupant, not bob. The address
  // with "/laptop" is cut to its bare form and so reaches both of carol's rows. The entry with an
  // empty address matches nobody.
  update_sender_photos(
      list.model, std::vector<Update>{
                      {.jid = "alice", .photo = "file:///a.png", .muc_jid = "room@muc.example.org"},
                      {.jid = "carol@example.org/laptop", .photo = "file:///c.png"},
                      {.jid = "dave@example.org", .photo = ""},
                      {.jid = "", .photo = "file:///x.png"}});
  std::vector<QString> photos;
  for (const auto& row : list.model.rows()) photos.push_back(row.senderPhoto);
  EXPECT_EQ(photos, (std::vector<QString>{"file:///a.png", "", "file:///c.png", "file:///c.png"}));
  // One change for alice and two for carol; bob's row is not announced.
  EXPECT_EQ(list.changes, 3);

  // The same photos again change nothing.
  update_sender_photos(list.model,
                       std::vector<Update>{{.jid = "carol@example.org", .photo = "file:///c.png"}});
  EXPECT_EQ(list.changes, 3);

  EXPECT_TRUE(replace_sender_photo_url(list.model, "file:///c.png", "file:///c2.png"));
  // Both of carol's rows showed the old URL, so the count goes from 3 to 5.
  EXPECT_EQ(list.changes, 5);
  // No row shows the old URL any more, so nothing is changed and the result is false.
  EXPECT_FALSE(replace_sender_photo_url(list.model, "file:///c.png", "file:///c3.png"));
  EXPECT_EQ(list.model.rows()[3].senderPhoto, "file:///c2.png");
}

}  // namespace message_list_test
}  // namespace
