#pragma once

// The rows of the open chat, newest first: the row record with its 75 roles, the list model
// that QML binds to as the chat view's `messages`, and the operations that keep the list in
// order while pages, live messages and updates arrive. GUI thread only. Module
// tessarin::gui::message_list.
//
// A row is known by any of its `id`, `tempId`, `originId` and `stanzaId`: a local echo (known
// by its temporary id), the sent copy (origin id) and the archived copy (stanza id) are one row.
// The order is by `timestampUnix` descending, ties by the greater `id` in UTF-8 byte order.

#include <QAbstractListModel>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessarin_core/format.hpp"
#include "tessarin_core/models.hpp"
#include "tessarin_core/models/chat_updates.hpp"

Q_DECLARE_METATYPE(tessarin_core::models::MentionData)

// One row of the message list. At global scope: the meta-object knows the gadget as
// "MessageListItem". Its 74 properties are the roles 0 to 73 in order; the last role,
// `mention_data`, is a member only.
struct MessageListItem {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString chatId MEMBER chatId)
  Q_PROPERTY(QString tempId MEMBER tempId)
  Q_PROPERTY(QString originId MEMBER originId)
  Q_PROPERTY(QString stanzaId MEMBER stanzaId)
  Q_PROPERTY(QString senderId MEMBER senderId)
  Q_PROPERTY(QString realSenderJid MEMBER realSenderJid)
  Q_PROPERTY(QString senderName MEMBER senderName)
  Q_PROPERTY(QString senderPhoto MEMBER senderPhoto)
  Q_PROPERTY(QString msgType MEMBER msgType)
  Q_PROPERTY(int messageType MEMBER messageType)
  Q_PROPERTY(QString text MEMBER text)
  Q_PROPERTY(QString caption MEMBER caption)
  Q_PROPERTY(QString timestamp MEMBER timestamp)
  Q_PROPERTY(qint64 timestampUnix MEMBER timestampUnix)
  Q_PROPERTY(bool isOutgoing MEMBER isOutgoing)
  Q_PROPERTY(bool edited MEMBER edited)
  Q_PROPERTY(bool retracted MEMBER retracted)
  Q_PROPERTY(QString retractedBy MEMBER retractedBy)
  Q_PROPERTY(QString retractionReason MEMBER retractionReason)
  Q_PROPERTY(int readReceipt MEMBER readReceipt)
  Q_PROPERTY(int sendStatus MEMBER sendStatus)
  Q_PROPERTY(QString statusMessage MEMBER statusMessage)
  Q_PROPERTY(int encryptionState MEMBER encryptionState)
  Q_PROPERTY(int encryptionMode MEMBER encryptionMode)
  Q_PROPERTY(QString mediaPath MEMBER mediaPath)
  Q_PROPERTY(QString imageSource MEMBER imageSource)
  Q_PROPERTY(QString stickerSource MEMBER stickerSource)
  Q_PROPERTY(QString thumbnailPath MEMBER thumbnailPath)
  Q_PROPERTY(QString mimetype MEMBER mimetype)
  Q_PROPERTY(QString fileName MEMBER fileName)
  Q_PROPERTY(QString duration MEMBER duration)
  Q_PROPERTY(bool isPeerToPeer MEMBER isPeerToPeer)
  Q_PROPERTY(QString jingleSid MEMBER jingleSid)
  Q_PROPERTY(QString jingleTransport MEMBER jingleTransport)
  Q_PROPERTY(QString buttonText MEMBER buttonText)
  Q_PROPERTY(QString buttonUrl MEMBER buttonUrl)
  Q_PROPERTY(QString linkTitle MEMBER linkTitle)
  Q_PROPERTY(QString linkDescription MEMBER linkDescription)
  Q_PROPERTY(QString linkUrl MEMBER linkUrl)
  Q_PROPERTY(QString linkMetaAbout MEMBER linkMetaAbout)
  Q_PROPERTY(QString linkMetaTitle MEMBER linkMetaTitle)
  Q_PROPERTY(QString linkMetaDescription MEMBER linkMetaDescription)
  Q_PROPERTY(QString linkMetaThumbnail MEMBER linkMetaThumbnail)
  Q_PROPERTY(QString rosterJid MEMBER rosterJid)
  Q_PROPERTY(QString rosterName MEMBER rosterName)
  Q_PROPERTY(double locationLatitude MEMBER locationLatitude)
  Q_PROPERTY(double locationLongitude MEMBER locationLongitude)
  Q_PROPERTY(double locationAccuracy MEMBER locationAccuracy)
  Q_PROPERTY(bool locationHasAccuracy MEMBER locationHasAccuracy)
  Q_PROPERTY(QString locationLabel MEMBER locationLabel)
  Q_PROPERTY(QString liveLocationSessionId MEMBER liveLocationSessionId)
  Q_PROPERTY(qint64 liveLocationExpires MEMBER liveLocationExpires)
  Q_PROPERTY(bool liveLocationStopped MEMBER liveLocationStopped)
  Q_PROPERTY(QString replyToId MEMBER replyToId)
  Q_PROPERTY(QString replyToSender MEMBER replyToSender)
  Q_PROPERTY(QString replyToSenderId MEMBER replyToSenderId)
  Q_PROPERTY(QString replyToText MEMBER replyToText)
  Q_PROPERTY(QString reactions MEMBER reactions)
  Q_PROPERTY(QString reactionDetails MEMBER reactionDetails)
  Q_PROPERTY(QString ourReaction MEMBER ourReaction)
  Q_PROPERTY(bool hasReactions MEMBER hasReactions)
  Q_PROPERTY(QString mentionedJids MEMBER mentionedJids)
  Q_PROPERTY(QString mentionDetails MEMBER mentionDetails)
  Q_PROPERTY(QVariant readers MEMBER readers)
  Q_PROPERTY(QString lang MEMBER lang)
  Q_PROPERTY(QVariant translations MEMBER translations)
  Q_PROPERTY(bool hasTranslations MEMBER hasTranslations)
  Q_PROPERTY(QVariant images MEMBER images)
  Q_PROPERTY(QVariant formattedBlocks MEMBER formattedBlocks)
  Q_PROPERTY(bool isFeedback MEMBER isFeedback)
  Q_PROPERTY(int feedbackKind MEMBER feedbackKind)
  Q_PROPERTY(int feedbackSeverity MEMBER feedbackSeverity)
  Q_PROPERTY(QString feedbackActionTarget MEMBER feedbackActionTarget)

 public:
  // The row of a message, with its body already rendered (blocks_to_variant).
  static MessageListItem from_message(const tessarin_core::models::XmppMessage& message,
                                      QVariant formatted_blocks);

  // The value of role 256 + index; an invalid variant outside the 75 roles.
  QVariant role_value(int index) const;

  QString id;
  QString chatId;
  QString tempId;
  QString originId;
  QString stanzaId;
  QString senderId;
  QString realSenderJid;
  QString senderName;
  QString senderPhoto;
  QString msgType;
  int messageType = 0;
  QString text;
  QString caption;
  QString timestamp;
  qint64 timestampUnix = 0;
  bool isOutgoing = false;
  bool edited = false;
  bool retracted = false;
  QString retractedBy;
  QString retractionReason;
  int readReceipt = 0;
  int sendStatus = 0;
  QString statusMessage;
  int encryptionState = 0;
  int encryptionMode = 0;
  QString mediaPath;
  QString imageSource;
  QString stickerSource;
  QString thumbnailPath;
  QString mimetype;
  QString fileName;
  QString duration;
  bool isPeerToPeer = false;
  QString jingleSid;
  QString jingleTransport;
  QString buttonText;
  QString buttonUrl;
  QString linkTitle;
  QString linkDescription;
  QString linkUrl;
  QString linkMetaAbout;
  QString linkMetaTitle;
  QString linkMetaDescription;
  QString linkMetaThumbnail;
  QString rosterJid;
  QString rosterName;
  double locationLatitude = 0.0;
  double locationLongitude = 0.0;
  double locationAccuracy = 0.0;
  bool locationHasAccuracy = false;
  QString locationLabel;
  QString liveLocationSessionId;
  qint64 liveLocationExpires = 0;
  bool liveLocationStopped = false;
  QString replyToId;
  QString replyToSender;
  QString replyToSenderId;
  QString replyToText;
  QString reactions;
  QString reactionDetails;
  QString ourReaction;
  bool hasReactions = false;
  QString mentionedJids;
  QString mentionDetails;
  QVariant readers;
  QString lang;
  QVariant translations;
  bool hasTranslations = false;
  QVariant images;
  QVariant formattedBlocks;
  bool isFeedback = false;
  int feedbackKind = 0;
  int feedbackSeverity = 0;
  QString feedbackActionTarget;
  tessarin_core::models::MentionData mention_data;
};

Q_DECLARE_METATYPE(MessageListItem)

namespace tessarin::gui::message_list {

using ::MessageListItem;

// The number of roles; role i is Qt::UserRole + i.
inline constexpr int kRoleCount = 75;

// Registers the gadget "MessageListItem" and the mention data with Qt's type system; repeat
// calls are harmless.
void register_meta_types();

// The list QML binds to. The operations below change it; QML reads it.
class MessageListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<MessageListItem>& rows() const { return rows_; }

  // Held for the length of one operation: while it lives, changing() is true, so that a caller
  // reached from a notification (a QML handler) can tell that the list is mid-change.
  class ChangeScope {
   public:
    explicit ChangeScope(MessageListModel& model) : model_(model) { ++model_.changing_; }
    ~ChangeScope() { --model_.changing_; }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    MessageListModel& model_;
  };
  bool changing() const { return changing_ > 0; }

  // The notifying steps the operations are made of.
  void reset_rows(std::vector<MessageListItem> rows);
  void insert_row(std::size_t index, MessageListItem row);
  void remove_row(std::size_t index);
  void replace_row(std::size_t index, MessageListItem row);

 private:
  std::vector<MessageListItem> rows_;
  int changing_ = 0;
};

// What a row sorts by: its time and its id.
struct SortKey {
  qint64 timestamp = 0;
  QString id;
};

// One map per block: "type" ("html", "quote" or "code"), "depth", "bottomLink" and "html".
QVariant blocks_to_variant(const std::vector<tessarin_core::format::Block>& blocks);
// One map per translation: "lang", "text", "sourceLang" and "engine".
QVariant translations_to_variant(
    const std::vector<tessarin_core::models::MessageTranslation>& list);
// The entries that are JSON strings, as texts.
QVariant image_values_to_variant(const std::vector<tessarin_core::models::JsonText>& images);
// The first character upper-cased by its full mapping, the rest unchanged.
QString capitalize(const QString& text);

// Three-way comparison of two texts by their UTF-8 bytes (code point order).
std::strong_ordering compare_utf8(const QString& a, const QString& b);
// less: a is shown above b (newer, or as new with the greater id).
std::strong_ordering compare_messages_newest_first(const MessageListItem& a,
                                                   const MessageListItem& b);
// The rows with their keys, newest first; rows with equal keys keep their order.
std::vector<std::pair<SortKey, MessageListItem>> keyed_newest_first(
    std::vector<MessageListItem> rows);

// `id`, `tempId`, `originId` and `stanzaId`, leaving out the empty ones.
std::vector<QString> message_identity_list(const MessageListItem& row);
// False for the empty key.
bool message_identity_matches(const MessageListItem& row, const QString& key);

// Adds a loaded page: new rows are placed in order (one reset into an empty list), rows the
// list already holds and repeats within the page are applied as updates.
void merge_history_items(MessageListModel& model, std::vector<MessageListItem> rows);
// Replaces the whole list in one reset.
void replace_history_items(MessageListModel& model, std::vector<MessageListItem> rows);
// Inserts the row, or updates the row of the same message and moves it when its place changed.
bool update_message_model(MessageListModel& model, MessageListItem row);
// The new row completed with what the old one knew: photo, own sender name, a downloaded file,
// the outgoing flag, the higher receipt, reactions, archive ids and the reply quote.
MessageListItem merge_existing_fields(const MessageListItem& old_row, MessageListItem new_row);
// The row's text, else its caption; none when both are empty.
std::optional<QString> reply_preview_text_from_item(const MessageListItem& row);
// Applies new sender photos, by occupant ("room/nick") or by bare JID.
void update_sender_photos(MessageListModel& model,
                          const std::vector<tessarin_core::models::SenderPhotoUpdate>& updates);
// Replaces one photo URL in every row that shows it; whether a row changed.
bool replace_sender_photo_url(MessageListModel& model, const QString& old_url,
                              const QString& new_url);

}  // namespace tessarin::gui::message_list
