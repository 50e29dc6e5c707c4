/*
 * Turns messages into display rows and keeps them in a list model, newest first, with ties broken
 * by the greater id. A message may be known by its id, temp id, origin id or stanza id, and a
 * match on one of these is enough to treat two rows as the same message. History batches and
 * single updates both pass through that matching; a match is merged with the old row, so details
 * it lacks survive. Changes go through the model's reset, insert, remove and replace methods,
 * which tell the views.
 */
#include "tessarin/gui/message_list.hpp"

#include <QMetaProperty>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tessarin_core/enum_table.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/qvariant.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"

namespace tessarin::gui::message_list {
namespace {

namespace models = tessarin_core::models;
namespace enums = tessarin_core::enums;

QString list_text(std::string_view text) {
  // A string_view need not end in a NUL, so the length is passed along.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

template <class E>
int list_ordinal(E e) {
  return static_cast<int>(enums::to_value(e));
}

QString preferred_photo(std::string_view url) {
  return list_text(tessarin_data::db::avatar_normalization::preferred_avatar_url(url));
}

// A person is labelled by JID if there is one, else by occupant id, else "Unknown". A group shows
// its protocol word with a capital first letter.
QString mention_target_label(const models::MentionTarget& target) {
  if (const auto* group = std::get_if<models::MentionGroup>(&target.value)) {
    return QStringLiteral("Group · ") + capitalize(list_text(enums::as_protocol(*group)));
  }
  const auto& person = std::get<models::MentionTarget::Individual>(target.value);
  if (person.jid) return QStringLiteral("Individual · ") + list_text(person.jid->str());
  if (person.occupant_id) return QStringLiteral("Individual · ") + list_text(*person.occupant_id);
  return QStringLiteral("Unknown");
}

// Gives one line per mention, plain references first and explicit mentions after them. A range is
// added only when both ends are known, for example " · Range 3–8".
QString mention_detail_lines(const models::XmppMessage& message) {
  QStringList lines;
  for (const auto& jid : message.reference_jids) {
    lines.push_back(QStringLiteral("XEP-0372 · Individual · ") + list_text(jid.str()));
  }
  for (const auto& mention : message.explicit_mentions) {
    QString line = QStringLiteral("XEP-0513 · ") + mention_target_label(mention.target) +
                   QStringLiteral(" · ") + list_text(enums::variant_name(mention.notify));
    if (mention.begin && mention.end) {
      line += QStringLiteral(" · Range ") + QString::number(*mention.begin) + QStringLiteral("–") +
              QString::number(*mention.end);
    }
    lines.push_back(line);
  }
  return lines.join('\n');
}

QVariant reader_maps(const std::vector<models::MessageReader>& readers) {
  QVariantList list;
  for (const auto& reader : readers) {
    QVariantMap map;
    map.insert("id", list_text(reader.id));
    map.insert("name", list_text(reader.name));
    map.insert("photo", preferred_photo(reader.photo));
    list.push_back(map);
  }
  return list;
}

QString joined_lines(const std::vector<std::string>& texts) {
  QStringList lines;
  for (const auto& text : texts) lines.push_back(list_text(text));
  return lines.join('\n');
}

// The code unit rearranged so that UTF-16 order becomes code point order: surrogates (which
// stand for code points above U+FFFF) sort after U+E000 to U+FFFF.
char16_t code_point_rank(char16_t unit) {
  // The shift swaps the two blocks without collisions: E000–FFFF moves to D800–F7FF, and D800–DFFF
  // to F800–FFFF. So U+FF5E (now F75E) sorts before a surrogate D83D (now F83D), as its code point
  // does.
  if (unit >= 0xE000) return static_cast<char16_t>(unit - 0x800);
  if (unit >= 0xD800) return static_cast<char16_t>(unit + 0x2000);
  return unit;
}

// Says whether `current` keeps its place ahead of `incoming`. Equal keys count as yes, so a new
// row lands after an equal one.
bool key_not_older(const SortKey& current, const SortKey& incoming) {
  if (current.timestamp != incoming.timestamp) return current.timestamp > incoming.timestamp;
  return compare_utf8(current.id, incoming.id) != std::strong_ordering::less;
}

bool any_identity_in(const MessageListItem& row, const std::unordered_set<QString>& set) {
  for (const QString* identity : {&row.id, &row.tempId, &row.originId, &row.stanzaId}) {
    // Empty identities are skipped; otherwise two unrelated rows that both lack a temp id would
    // count as one message.
    if (!identity->isEmpty() && set.count(*identity)) return true;
  }
  return false;
}

void add_identities(const MessageListItem& row, std::unordered_set<QString>& set) {
  for (const QString* identity : {&row.id, &row.tempId, &row.originId, &row.stanzaId}) {
    if (!identity->isEmpty()) set.insert(*identity);
  }
}

bool same_message(const MessageListItem& a, const std::vector<QString>& identities) {
  for (const QString& key : identities) {
    if (message_identity_matches(a, key)) return true;
  }
  return false;
}

// Where a row goes: before the first row it sorts before, else at the end.
std::size_t insertion_index(const std::vector<MessageListItem>& rows, const MessageListItem& row) {
  // With rows at 300, 200 and 100, a row at 250 sorts before the second and gets index 1. A row
  // equal to an existing one goes behind it, because only a strict "less" stops the search.
  auto place = std::find_if(rows.begin(), rows.end(), [&](const MessageListItem& current) {
    return compare_messages_newest_first(row, current) == std::strong_ordering::less;
  });
  return static_cast<std::size_t>(place - rows.begin());
}

bool has_remote_prefix(const QString& text) {
  return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")) ||
         text.startsWith(QLatin1String("aesgcm://"));
}

QString before_first_slash(const QString& text) {
  int slash = text.indexOf('/');
  return slash < 0 ? text : text.left(slash);
}

}  // namespace

// Queued signals need their argument types registered at run time, so this has to run before a row
// travels through one.
void register_meta_types() {
  qRegisterMetaType<MessageListItem>("MessageListItem");
  qRegisterMetaType<tessarin_core::models::MentionData>();
}

// ---- the row ----

namespace {

// Copies a message into the flat row that QML reads. Enums become integers and missing optionals
// become empty strings, so a delegate needs no null checks. The formatted blocks are not derived
// here but handed in by the caller.
MessageListItem build_list_row(const models::XmppMessage& m, QVariant formatted_blocks) {
  const auto qs = list_text;
  auto ordinal = [](auto e) { return list_ordinal(e); };

  MessageListItem row;
  row.id = qs(m.id);
  row.chatId = qs(m.chat_id.str());
  row.tempId = qs(m.temp_id);
  row.originId = qs(m.origin_id);
  row.stanzaId = qs(m.stanza_id);
  row.senderId = qs(m.sender_str());
  row.realSenderJid = m.real_sender_jid ? qs(m.real_sender_jid->str()) : QString();
  row.senderName = qs(m.display_sender_name());
  row.senderPhoto = preferred_photo(m.sender_photo);
  // The type is given twice, as a word here and as a number in the next field.
  row.msgType = tessarin_core::qvariant::message_type_word(m.msg_type);
  row.messageType = ordinal(m.msg_type);
  row.text = qs(m.text);
  row.caption = qs(m.caption);
  row.timestamp = qs(m.timestamp);
  row.timestampUnix = m.timestamp_unix;
  row.isOutgoing = m.is_outgoing;
  row.edited = m.edited;
  row.retracted = m.retracted;
  row.retractedBy = qs(m.retracted_by);
  row.retractionReason = qs(m.retraction_reason);
  row.readReceipt = ordinal(m.read_receipt);
  row.sendStatus = ordinal(m.send_status);
  row.statusMessage = qs(m.status_message);
  row.encryptionState = ordinal(m.encryption_state);
  row.encryptionMode = ordinal(m.encryption_mode);
  row.mediaPath = qs(m.media_path);
  row.imageSource = qs(m.image_source);
  row.stickerSource = qs(m.sticker_source);
  row.thumbnailPath = qs(m.thumbnail_path);
  row.mimetype = qs(m.mimetype);
  row.fileName = qs(m.file_name);
  row.duration = qs(m.duration);
  row.isPeerToPeer = m.is_peer_to_peer;
  row.jingleSid = qs(m.jingle_sid);
  row.jingleTransport = qs(m.jingle_transport);
  row.buttonText = qs(m.button_text);
  row.buttonUrl = qs(m.button_url);
  row.linkTitle = qs(m.link_title);
  row.linkDescription = qs(m.link_description);
  row.linkUrl = qs(m.link_url);
  // Without link metadata these fields keep the row's defaults; the location groups below work the
  // same way.
  if (m.link_metadata) {
    row.linkMetaAbout = qs(m.link_metadata->about);
    row.linkMetaTitle = qs(m.link_metadata->title);
    row.linkMetaDescription = qs(m.link_metadata->description);
    row.linkMetaThumbnail = qs(m.link_metadata->image.value_or(""));
  }
  row.rosterJid = m.roster_jid ? qs(m.roster_jid->str()) : QString();
  row.rosterName = qs(m.roster_name);
  if (m.location) {
    row.locationLatitude = m.location->latitude;
    row.locationLongitude = m.location->longitude;
    row.locationAccuracy = m.location->accuracy.value_or(0.0);
    // Tells an accuracy of 0.0 apart from one that was not given, since both store 0.0 above.
    row.locationHasAccuracy = m.location->accuracy.has_value();
    row.locationLabel = qs(m.location->label);
  }
  if (m.live_location) {
    row.liveLocationSessionId = qs(m.live_location->session_id);
    row.liveLocationExpires = m.live_location->expires_ts;
    row.liveLocationStopped = m.live_location->stopped;
  }
  row.replyToId = qs(m.reply_to_id);
  row.replyToSender = qs(m.reply_to_sender);
  row.replyToSenderId = m.reply_to_sender_id ? qs(m.reply_to_sender_id->str()) : QString();
  row.replyToText = qs(m.reply_to_text);
  row.reactions = qs(m.reactions);
  row.reactionDetails = qs(m.reaction_details);
  row.ourReaction = qs(m.our_reaction);
  row.hasReactions = m.has_reactions;
  row.mentionedJids = joined_lines(m.mentioned_jids);
  row.mentionDetails = mention_detail_lines(m);
  row.readers = reader_maps(m.readers);
  row.lang = qs(m.lang);
  row.translations = translations_to_variant(m.translations);
  row.hasTranslations = !m.translations.empty();
  row.images = image_values_to_variant(m.images);
  row.formattedBlocks = std::move(formatted_blocks);
  row.isFeedback = m.is_client_feedback;
  row.feedbackKind = ordinal(m.feedback_kind);
  row.feedbackSeverity = ordinal(m.feedback_severity);
  row.feedbackActionTarget =
      m.feedback_action_target ? qs(m.feedback_action_target->as_protocol()) : QString();
  row.mention_data = models::MentionData::from(m);
  return row;
}

}  // namespace
}  // namespace tessarin::gui::message_list

MessageListItem MessageListItem::from_message(const tessarin_core::models::XmppMessage& message,
                                              QVariant formatted_blocks) {
  return tessarin::gui::message_list::build_list_row(message, std::move(formatted_blocks));
}

// Index 0 is the first property that the row declares, and the last index, `kRoleCount - 1`, is
// `mention_data`, which is read directly. Reordering the properties therefore renumbers the roles,
// and `kRoleCount` has to be the property count plus one.
QVariant MessageListItem::role_value(int index) const {
  if (index < 0 || index >= tessarin::gui::message_list::kRoleCount) return {};
  if (index == tessarin::gui::message_list::kRoleCount - 1)
    return QVariant::fromValue(mention_data);
  return staticMetaObject.property(staticMetaObject.propertyOffset() + index).readOnGadget(this);
}

namespace tessarin::gui::message_list {

// ---- the model ----

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) {
    return {};
  }
  // Built-in roles lie below Qt::UserRole: DisplayRole (0) becomes index -256, for which
  // `role_value` gives an empty variant.
  return rows_[static_cast<std::size_t>(index.row())].role_value(role - Qt::UserRole);
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
  QHash<int, QByteArray> names;
  const QMetaObject& meta = MessageListItem::staticMetaObject;
  // Uses the same numbering as `role_value`, so name and value agree for each role. The last role
  // is not among the properties read here and is named by hand below.
  for (int i = 0; i < kRoleCount - 1; ++i) {
    names.insert(Qt::UserRole + i, meta.property(meta.propertyOffset() + i).name());
  }
  names.insert(Qt::UserRole + kRoleCount - 1, "mention_data");
  return names;
}

void MessageListModel::reset_rows(std::vector<MessageListItem> rows) {
  // Each change method opens its own scope, and the operations further down open one around
  // several such calls, so scopes nest.
  ChangeScope scope(*this);
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// `index` may equal the row count, which appends. The caller picks an index that keeps the order;
// nothing is sorted here.
void MessageListModel::insert_row(std::size_t index, MessageListItem row) {
  ChangeScope scope(*this);
  int at = static_cast<int>(index);
  // Qt requires the announcement before the vector changes and the end call after it; otherwise
  // views would read rows that do not match their indexes.
  beginInsertRows(QModelIndex(), at, at);
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), std::move(row));
  endInsertRows();
}

// `index` must name an existing row. References and iterators to it or to later rows are invalid
// afterwards.
void MessageListModel::remove_row(std::size_t index) {
  ChangeScope scope(*this);
  int at = static_cast<int>(index);
  beginRemoveRows(QModelIndex(), at, at);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  endRemoveRows();
}

void MessageListModel::replace_row(std::size_t index, MessageListItem row) {
  ChangeScope scope(*this);
  rows_[index] = std::move(row);
  QModelIndex changed = this->index(static_cast<int>(index));
  // No role list is passed, which tells views that every role of the row may have changed. The
  // position must stay right, as nothing moves here.
  emit dataChanged(changed, changed);
}

// ---- values ----

QVariant blocks_to_variant(const std::vector<tessarin_core::format::Block>& blocks) {
  QVariantList list;
  for (const auto& block : blocks) {
    QVariantMap map;
    // A kind other than quote or code is passed on as "html". Whatever the kind, the text goes
    // under the `html` key, so a delegate must look at `type` first.
    const char* kind = block.kind == tessarin_core::format::BlockKind::Quote  ? "quote"
                       : block.kind == tessarin_core::format::BlockKind::Code ? "code"
                                                                              : "html";
    map.insert("type", QString::fromLatin1(kind));
    map.insert("depth", static_cast<int>(block.depth));
    map.insert("bottomLink", static_cast<int>(block.bottom_link));
    map.insert("html", list_text(block.text));
    list.push_back(map);
  }
  return list;
}

QVariant translations_to_variant(const std::vector<models::MessageTranslation>& translations) {
  QVariantList list;
  for (const auto& translation : translations) {
    QVariantMap map;
    map.insert("lang", list_text(translation.lang));
    map.insert("text", list_text(translation.body));
    map.insert("sourceLang", list_text(translation.source_lang));
    map.insert("engine", list_text(translation.engine));
    list.push_back(map);
  }
  return list;
}

QVariant image_values_to_variant(const std::vector<models::JsonText>& images) {
  return tessarin_core::qvariant::image_texts(images);
}

QString capitalize(const QString& text) {
  if (text.isEmpty()) return text;
  // A first character beyond U+FFFF takes two UTF-16 units, and upper-casing only half of the pair
  // would not work. "group" becomes "Group".
  int first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return text.left(first).toUpper() + text.mid(first);
}

// ---- order and identity ----

std::strong_ordering compare_utf8(const QString& a, const QString& b) {
  // Gives the order that comparing the UTF-8 bytes would give, without converting. The first
  // differing unit decides; if there is none, the shorter text comes first, so "ab" precedes
  // "abc".
  const int common = std::min(a.size(), b.size());
  for (int i = 0; i < common; ++i) {
    char16_t x = a.at(i).unicode();
    char16_t y = b.at(i).unicode();
    if (x != y) return code_point_rank(x) <=> code_point_rank(y);
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_messages_newest_first(const MessageListItem& a,
                                                   const MessageListItem& b) {
  // The operands are swapped so that "less" means nearer the top: with `a` at 200 and `b` at 100,
  // 100 <=> 200 is less and `a` comes first. At equal times id "b" precedes id "a".
  if (a.timestampUnix != b.timestampUnix) return b.timestampUnix <=> a.timestampUnix;
  return compare_utf8(b.id, a.id);
}

std::vector<std::pair<SortKey, MessageListItem>> keyed_newest_first(
    std::vector<MessageListItem> rows) {
  std::vector<std::pair<SortKey, MessageListItem>> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    // The key copies the id before the row is moved from on the next line, so these two steps
    // cannot trade places.
    SortKey key{row.timestampUnix, row.id};
    keyed.emplace_back(std::move(key), std::move(row));
  }
  // The sort is stable, so rows with equal time and id keep the order in which they came.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.timestamp != b.first.timestamp) return a.first.timestamp > b.first.timestamp;
    return compare_utf8(a.first.id, b.first.id) == std::strong_ordering::greater;
  });
  return keyed;
}

std::vector<QString> message_identity_list(const MessageListItem& row) {
  std::vector<QString> identities;
  for (const QString* identity : {&row.id, &row.tempId, &row.originId, &row.stanzaId}) {
    if (!identity->isEmpty()) identities.push_back(*identity);
  }
  return identities;
}

bool message_identity_matches(const MessageListItem& row, const QString& key) {
  // An empty key must match nothing, because rows may well have empty identity fields.
  if (key.isEmpty()) return false;
  return key == row.id || key == row.tempId || key == row.originId || key == row.stanzaId;
}

// ---- operations ----

void merge_history_items(MessageListModel& model, std::vector<MessageListItem> rows) {
  // Sorts the batch into three groups: updates match a row already in the model, repeats match an
  // earlier row of the same batch, and the rest are fresh. Fresh rows are inserted in one pass;
  // the others are then merged one at a time.
  MessageListModel::ChangeScope scope(model);
  std::unordered_set<QString> existing;
  for (const auto& row : model.rows()) add_identities(row, existing);
  // `seen` starts as a copy and grows with the batch, while `existing` stays fixed. The difference
  // between them tells a repeat from an update.
  std::unordered_set<QString> seen = existing;

  std::vector<MessageListItem> fresh;
  std::vector<MessageListItem> repeats;
  std::vector<MessageListItem> updates;
  for (auto& row : rows) {
    if (!existing.empty() && any_identity_in(row, existing)) {
      updates.push_back(std::move(row));
    } else if (!seen.empty() && any_identity_in(row, seen)) {
      repeats.push_back(std::move(row));
    } else {
      // Records all identities of a fresh row, so a later copy that shares just one of them
      // becomes a repeat.
      add_identities(row, seen);
      fresh.push_back(std::move(row));
    }
  }

  if (!fresh.empty()) {
    auto sorted = keyed_newest_first(std::move(fresh));
    // An empty model is filled with one reset instead of one insertion per row.
    if (model.rows().empty()) {
      std::vector<MessageListItem> ordered;
      ordered.reserve(sorted.size());
      for (auto& entry : sorted) ordered.push_back(std::move(entry.second));
      model.reset_rows(std::move(ordered));
    } else {
      // The keys are copied before the first insertion, so `j` keeps counting the old rows while
      // the model grows.
      std::vector<SortKey> current;
      current.reserve(model.rows().size());
      for (const auto& row : model.rows()) current.push_back({row.timestampUnix, row.id});
      std::size_t j = 0;
      for (std::size_t k = 0; k < sorted.size(); ++k) {
        while (j < current.size() && key_not_older(current[j], sorted[k].first)) ++j;
        // `j` old rows and `k` inserted ones lie ahead, hence `j + k`. With 300, 200, 100 in the
        // model and 250, 50 fresh, 250 goes to 1 + 0 = 1 and 50 to 3 + 1 = 4. This relies on both
        // lists being sorted newest first.
        model.insert_row(j + k, std::move(sorted[k].second));
      }
    }
  }

  // Repeats wait until the fresh rows are in, because the copy they merge with has only just been
  // inserted.
  for (auto& row : repeats) update_message_model(model, std::move(row));
  for (auto& row : updates) update_message_model(model, std::move(row));
}

// Sorts the given rows and swaps them in whole. Unlike the merge, it neither compares identities
// nor carries anything over from the old rows.
void replace_history_items(MessageListModel& model, std::vector<MessageListItem> rows) {
  MessageListModel::ChangeScope scope(model);
  auto sorted = keyed_newest_first(std::move(rows));
  std::vector<MessageListItem> ordered;
  ordered.reserve(sorted.size());
  for (auto& entry : sorted) ordered.push_back(std::move(entry.second));
  model.reset_rows(std::move(ordered));
}

// Merges the row into the first one that shares an identity, or inserts it in order when none
// does. Both outcomes return true.
bool update_message_model(MessageListModel& model, MessageListItem row) {
  MessageListModel::ChangeScope scope(model);
  const auto& rows = model.rows();
  // Taken as copies while `row` is intact, since it is moved from below. A row without identities
  // matches nothing and is inserted as new.
  const auto identities = message_identity_list(row);
  auto found = std::find_if(rows.begin(), rows.end(), [&](const MessageListItem& current) {
    return same_message(current, identities);
  });
  if (found == rows.end()) {
    const std::size_t at = insertion_index(rows, row);
    model.insert_row(at, std::move(row));
    return true;
  }
  const std::size_t c = static_cast<std::size_t>(found - rows.begin());
  // The merged row is a separate value, so it stays valid when the matched row is replaced or
  // removed.
  MessageListItem merged = merge_existing_fields(*found, std::move(row));
  using std::strong_ordering;
  // The row may keep its place if neither neighbour is now on the wrong side. In 300, 200, 100 the
  // middle row may change to 150 and stay, but at 50 the row at 100 sorts before it and it has to
  // move. The top row has only the neighbour below to check.
  bool stays;
  if (c == 0) {
    stays =
        rows.size() == 1 || compare_messages_newest_first(rows[1], merged) != strong_ordering::less;
  } else {
    stays = compare_messages_newest_first(merged, rows[c - 1]) != strong_ordering::less &&
            (c + 1 >= rows.size() ||
             compare_messages_newest_first(rows[c + 1], merged) != strong_ordering::less);
  }
  if (stays) {
    model.replace_row(c, std::move(merged));
  } else {
    // The old copy goes first, so the new index is computed without it. In the example above, 50
    // is placed among 300 and 100 and gets index 2.
    model.remove_row(c);
    const std::size_t at = insertion_index(model.rows(), merged);
    model.insert_row(at, std::move(merged));
  }
  return true;
}

// Starts from the new row and takes from the old one what the new row lacks or would set back. The
// result is a new value; the model is not touched.
MessageListItem merge_existing_fields(const MessageListItem& old_row, MessageListItem row) {
  if (row.senderPhoto.isEmpty() && !old_row.senderPhoto.isEmpty()) {
    row.senderPhoto = old_row.senderPhoto;
  }
  // Once a row is known as outgoing, a later copy not marked so must not replace the sender's name
  // and photo.
  if (old_row.isOutgoing) {
    if (!old_row.senderName.isEmpty() && (row.senderName.isEmpty() || !row.isOutgoing)) {
      row.senderName = old_row.senderName;
    }
    if (!row.isOutgoing && !old_row.senderPhoto.isEmpty()) row.senderPhoto = old_row.senderPhoto;
  }
  // When the new row points at a remote address but the old one already has a local file, the
  // local path is kept.
  if ((has_remote_prefix(row.mediaPath) || has_remote_prefix(row.imageSource)) &&
      tessarin_core::paths::is_local_path(old_row.mediaPath.toStdString())) {
    row.mediaPath = old_row.mediaPath;
  }
  // This has to follow the sender checks above, which still need the flag as it arrived.
  if (old_row.isOutgoing && !row.isOutgoing) row.isOutgoing = true;
  // The state never goes back: with 2 stored and 1 arriving, it stays 2. This relies on the
  // ordinals rising with progress.
  row.readReceipt = std::max(row.readReceipt, old_row.readReceipt);
  // A copy without reactions does not clear the stored ones. The fields are carried over together,
  // so they describe one state.
  if (old_row.hasReactions && !row.hasReactions) {
    row.reactions = old_row.reactions;
    row.reactionDetails = old_row.reactionDetails;
    row.ourReaction = old_row.ourReaction;
    row.hasReactions = true;
  }
  if (row.stanzaId.isEmpty() && !old_row.stanzaId.isEmpty()) row.stanzaId = old_row.stanzaId;
  if (row.originId.isEmpty() && !old_row.originId.isEmpty()) row.originId = old_row.originId;
  // The reply fields follow `replyToId` as a group, so the quoted text and sender belong to the id
  // beside them.
  if (row.replyToId.isEmpty() && !old_row.replyToId.isEmpty()) {
    row.replyToId = old_row.replyToId;
    row.replyToSender = old_row.replyToSender;
    row.replyToSenderId = old_row.replyToSenderId;
    row.replyToText = old_row.replyToText;
  }
  return row;
}

std::optional<QString> reply_preview_text_from_item(const MessageListItem& row) {
  if (!row.text.isEmpty()) return row.text;
  if (!row.caption.isEmpty()) return row.caption;
  return std::nullopt;
}

void update_sender_photos(MessageListModel& model,
                          const std::vector<models::SenderPhotoUpdate>& updates) {
  std::unordered_map<QString, QString> photos;
  for (const auto& update : updates) {
    // An update without a photo is skipped, so this path cannot clear a picture.
    if (update.jid.empty() || update.photo.empty()) continue;
    QString sender = list_text(update.jid);
    QString photo = list_text(update.photo);
    if (update.muc_jid) {
      photos[list_text(*update.muc_jid) + '/' + sender] = photo;
      photos[sender] = photo;
    } else {
      photos[before_first_slash(sender)] = photo;
    }
  }
  if (photos.empty()) return;
  MessageListModel::ChangeScope scope(model);
  for (std::size_t i = 0; i < model.rows().size(); ++i) {
    const MessageListItem& row = model.rows()[i];
    // The full sender id is tried first, so an occupant's own photo is preferred to one stored
    // under the bare JID.
    auto found = photos.find(row.senderId);
    if (found == photos.end()) found = photos.find(before_first_slash(row.senderId));
    // Rows whose photo is already right are skipped, which spares the views a needless change
    // signal.
    if (found == photos.end() || found->second == row.senderPhoto) continue;
    // Rows are read-only from outside the model, so a copy is edited and handed back through
    // `replace_row`. The sort key is untouched, so the row can stay where it is.
    MessageListItem changed = row;
    changed.senderPhoto = found->second;
    model.replace_row(i, std::move(changed));
  }
}

// Swaps a photo address wherever it matches exactly and tells whether a row changed. An empty
// `old_url` matches the rows that have no photo.
bool replace_sender_photo_url(MessageListModel& model, const QString& old_url,
                              const QString& new_url) {
  MessageListModel::ChangeScope scope(model);
  bool any = false;
  for (std::size_t i = 0; i < model.rows().size(); ++i) {
    if (model.rows()[i].senderPhoto != old_url) continue;
    MessageListItem changed = model.rows()[i];
    changed.senderPhoto = new_url;
    model.replace_row(i, std::move(changed));
    any = true;
  }
  return any;
}

}  // namespace tessarin::gui::message_list
