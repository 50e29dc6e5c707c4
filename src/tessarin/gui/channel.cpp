/*
 * Backs the page of one channel: queries go to the model's own actor, and their answers come back
 * through the `answered` overloads, which fill the row list, the paging cursor and the unread
 * count. Read marks are commands posted to a separate command actor, and they change the local
 * state at once without waiting for an answer. `reinit` has to run first, because until then the
 * query methods find no actor and return false. A channel update event that matches the shown URI
 * loads the first page again.
 */
#include "tessarin/gui/channel.hpp"

#include <algorithm>
#include <limits>

#include "tessarin_core/channel.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin::gui {

namespace {

namespace channel_messages = tessarin_app::commands::messages;

QString channel_text(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// The flag is turned round on the way: an entry with read = true becomes a row with unread =
// false.
ChannelItemRow ChannelItemRow::from(const tessarin_app::commands::ChannelItemEntry& entry) {
  return {.itemId = channel_text(entry.item_id),
          .title = channel_text(entry.title),
          .summary = channel_text(entry.summary),
          .body = channel_text(entry.body),
          .contentType = channel_text(entry.content_type),
          .authorName = channel_text(entry.author_name),
          .link = channel_text(entry.link),
          .publishedTs = entry.published_ts,
          .unread = !entry.read};
}

int ChannelItemsModel::rowCount(const QModelIndex& parent) const {
  // A flat list has no children, so a valid parent gets 0; otherwise a view that walks trees would
  // find the whole list again under each row.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChannelItemsModel::data(const QModelIndex& index, int role) const {
  // The test for a negative row has to come before the cast to size_t below, which would turn -1
  // into a huge index.
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) {
    return {};
  }
  const ChannelItemRow& row = rows_[static_cast<std::size_t>(index.row())];
  // Roles count up from Qt::UserRole, so Qt::UserRole + 3 selects the body. A built-in role such
  // as Qt::DisplayRole gives a negative number and ends in the default branch.
  switch (role - Qt::UserRole) {
    case 0:
      return row.itemId;
    case 1:
      return row.title;
    case 2:
      return row.summary;
    case 3:
      return row.body;
    case 4:
      return row.contentType;
    case 5:
      return row.authorName;
    case 6:
      return row.link;
    case 7:
      return QVariant::fromValue<qint64>(row.publishedTs);
    case 8:
      return row.unread;
    default:
      return {};
  }
}

QHash<int, QByteArray> ChannelItemsModel::roleNames() const {
  // The position of a name here is the offset that data() switches on. A new field needs a name, a
  // case in data() and a higher loop bound, all in the same order.
  static const char* const names[] = {"itemId",     "title", "summary",     "body",  "contentType",
                                      "authorName", "link",  "publishedTs", "unread"};
  QHash<int, QByteArray> roles;
  for (int i = 0; i < 9; ++i) roles.insert(Qt::UserRole + i, names[i]);
  return roles;
}

void ChannelItemsModel::clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void ChannelItemsModel::append(std::vector<ChannelItemRow> rows) {
  // An empty batch has to leave here, as the inserted range below would otherwise end before it
  // starts.
  if (rows.empty()) return;
  int first = static_cast<int>(rows_.size());
  // The last index is inclusive: with 30 rows held and 12 added, the range is 30 to 41.
  beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
  for (ChannelItemRow& row : rows) rows_.push_back(std::move(row));
  endInsertRows();
}

bool ChannelItemsModel::clear_unread(const QString& item_id) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // A matching row that is already read is passed over, so asking again for a row cleared
    // earlier gives false and markItemRead does not lower the count twice.
    if (!rows_[i].unread || rows_[i].itemId != item_id) continue;
    rows_[i].unread = false;
    QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at);
    return true;
  }
  return false;
}

TessarinChannel::TessarinChannel(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinChannel::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  actor_ = actor::start_model_actor(this, std::move(gui));
  // The actor has to exist before events are wired to it, and ready is set last so that QML
  // reacting to it finds the steps above done.
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  set_ready(true);
}

void TessarinChannel::set_channel_id(const QString& value) {
  if (value == channel_id_) return;
  channel_id_ = value;
  // The cursor points into the old channel's items and would start the new channel at a foreign
  // position, so it goes together with the rows. Nothing is requested here; the caller has to call
  // load() next.
  cursor_.reset();
  items_.clear();
  exhausted_ = false;
  emit channelIdChanged();
  emit exhaustedChanged();
  emit itemsChanged();
}

bool TessarinChannel::load() {
  // With two first pages under way, the first answer would lower the flag and the second would be
  // appended, showing the same rows twice.
  if (awaiting_first_page_) return false;
  // Without a cursor loadMore returns false, so no older page can be asked for until an answer
  // sets a new one.
  cursor_.reset();
  awaiting_first_page_ = true;
  // When nothing could be sent the flag is withdrawn, so that a later load can ask again.
  if (!request_page(std::nullopt)) {
    awaiting_first_page_ = false;
    return false;
  }
  return true;
}

bool TessarinChannel::loadMore() {
  // A cursor comes only from a page whose last row has a time, so a loadMore before the first
  // answer does nothing.
  if (exhausted_ || !cursor_) return false;
  return request_page(cursor_);
}

// True means only that the query was sent; the rows arrive later in the page overload of answered.
// Without `before` the position fields keep their defaults and the query is for the first page.
bool TessarinChannel::request_page(std::optional<Cursor> before) {
  if (shutting_down() || channel_id_.isEmpty() || !actor_) return false;
  channel_messages::RequestChannelItems query{.channel_id = channel_id_.toStdString(),
                                              .limit = kChannelPageSize};
  if (before) {
    query.before_ts = before->published_ts;
    query.before_item_id = before->item_id;
  }
  actor_->do_send(actor::GuiQuery<channel_messages::RequestChannelItems>{std::move(query)});
  return true;
}

// The answer is delivered by the itemLoaded signal and is not put into the list.
bool TessarinChannel::loadItem(const QString& item_id) {
  if (shutting_down() || channel_id_.isEmpty() || item_id.isEmpty() || !actor_) return false;
  actor_->do_send(actor::GuiQuery<channel_messages::RequestChannelItem>{
      {.channel_id = channel_id_.toStdString(), .item_id = item_id.toStdString()}});
  return true;
}

bool TessarinChannel::markRead() {
  if (shutting_down() || channel_id_.isEmpty() || !command_actor()) return false;
  post_command(channel_messages::MarkChannelRead{.channel_id = channel_id_.toStdString()});
  // The count drops without waiting for the command's outcome; the next page answer overwrites it
  // with its own number.
  set_unread_count(0);
  return true;
}

bool TessarinChannel::markItemRead(const QString& item_id) {
  if (shutting_down() || channel_id_.isEmpty() || item_id.isEmpty() || !command_actor()) {
    return false;
  }
  post_command(channel_messages::MarkChannelItemRead{.channel_id = channel_id_.toStdString(),
                                                     .item_id = item_id.toStdString()});
  // The count is lowered only if a loaded row really lost its mark. The lower bound matters after
  // markRead: the count is 0 while a row can still be marked unread, and 0 - 1 would show as -1.
  if (items_.clear_unread(item_id)) set_unread_count(std::max(unread_count_ - 1, 0));
  return true;
}

// Searches the loaded rows only; an id that is not among them gives an invalid QVariant, which QML
// sees as undefined.
QVariant TessarinChannel::channelItem(const QString& item_id) const {
  for (const ChannelItemRow& row : items_.rows()) {
    if (row.itemId == item_id) return QVariant::fromValue(row);
  }
  return {};
}

bool TessarinChannel::refresh() {
  if (shutting_down() || channel_id_.isEmpty() || !actor_) return false;
  // Raised before the query is sent, so that the answered or unanswered overload, which lowers it,
  // always comes second.
  set_refreshing(true);
  actor_->do_send(actor::GuiQuery<channel_messages::RefreshChannelRequested>{
      {.channel_id = channel_id_.toStdString()}});
  return true;
}

bool TessarinChannel::unfollow() {
  if (shutting_down() || channel_id_.isEmpty() || !actor_) return false;
  actor_->do_send(actor::GuiQuery<channel_messages::UnfollowChannelRequested>{
      {.channel_id = channel_id_.toStdString()}});
  return true;
}

void TessarinChannel::answered(std::type_identity<channel_messages::RequestChannelItems>,
                               tessarin_app::commands::ChannelItemsResult page) {
  QString photo =
      channel_text(tessarin_data::db::avatar_normalization::preferred_avatar_url(page.avatar));
  if (photo != photo_) {
    photo_ = std::move(photo);
    emit photoChanged();
  }
  // The page's count is wider than int. A negative count, or one such as 3000000000 where int has
  // 32 bits, is shown as 0 instead of being cut to a wrong number.
  bool fits = page.unread_count >= 0 && page.unread_count <= std::numeric_limits<int>::max();
  set_unread_count(fits ? static_cast<int>(page.unread_count) : 0);
  // The old rows are kept until the new first page is here, so a reload does not leave the list
  // empty while it waits. Later pages skip this and are appended.
  if (awaiting_first_page_) {
    awaiting_first_page_ = false;
    items_.clear();
  }
  // A page of 12 rows ends the list, a full page of 30 does not. With exactly 60 items the third
  // page is empty, and 0 < 30 ends it then, which is why this is set before the return for empty
  // pages.
  exhausted_ = static_cast<std::int64_t>(page.items.size()) < kChannelPageSize;
  emit exhaustedChanged();
  if (page.items.empty()) return;
  // A last row without a time leaves no cursor: nothing older can be asked for.
  if (page.items.back().published_ts == 0) {
    cursor_.reset();
  } else {
    cursor_ = Cursor{page.items.back().published_ts, page.items.back().item_id};
  }
  std::vector<ChannelItemRow> rows;
  rows.reserve(page.items.size());
  for (const auto& entry : page.items) rows.push_back(ChannelItemRow::from(entry));
  items_.append(std::move(rows));
  emit itemsChanged();
}

void TessarinChannel::answered(std::type_identity<channel_messages::RequestChannelItem>,
                               tessarin_app::commands::ChannelItemResult reply) {
  // A reply without an item emits nothing. The map built below has no summary, content type or
  // unread mark, unlike a row of the list.
  if (!reply.item) return;
  const auto& item = *reply.item;
  QVariantMap map{{"itemId", channel_text(item.item_id)},
                  {"title", channel_text(item.title)},
                  {"body", channel_text(item.body)},
                  {"authorName", channel_text(item.author_name)},
                  {"link", channel_text(item.link)},
                  {"publishedTs", QVariant::fromValue<qint64>(item.published_ts)}};
  emit itemLoaded(map);
}

void TessarinChannel::answered(std::type_identity<channel_messages::RefreshChannelRequested>) {
  set_refreshing(false);
}

void TessarinChannel::unanswered(std::type_identity<channel_messages::RefreshChannelRequested>) {
  // A refresh that gets no answer is over too.
  set_refreshing(false);
}

void TessarinChannel::answered(std::type_identity<channel_messages::UnfollowChannelRequested>,
                               tessarin_core::controller::SimpleResponse reply) {
  // A refused unfollow gives no signal.
  if (reply.success) emit unfollowed();
}

void TessarinChannel::on_event(const tessarin_proto::events::AppEvent& event) {
  const auto* updated = event.get_if<tessarin_proto::events::ChannelUpdated>();
  if (!updated) return;
  // The match is by exact text, so channelId has to be written the way to_uri() writes it. The
  // reload brings the list back to its first page; further events during the wait are absorbed by
  // the check in load().
  if (QString::fromStdString(updated->channel.address.to_uri()) == channel_id_) load();
}

void TessarinChannel::set_refreshing(bool value) {
  if (value == refreshing_) return;
  refreshing_ = value;
  emit refreshingChanged();
}

// Used by the class itself and silent when nothing changes, whereas the write_ methods, which
// serve QML assignments, emit on every call.
void TessarinChannel::set_unread_count(int value) {
  if (value == unread_count_) return;
  unread_count_ = value;
  emit unreadCountChanged();
}

void TessarinChannel::write_exhausted(bool value) {
  exhausted_ = value;
  emit exhaustedChanged();
}

void TessarinChannel::write_refreshing(bool value) {
  refreshing_ = value;
  emit refreshingChanged();
}

void TessarinChannel::write_unread_count(int value) {
  unread_count_ = value;
  emit unreadCountChanged();
}

void TessarinChannel::write_photo(const QString& value) {
  photo_ = value;
  emit photoChanged();
}

}  // namespace tessarin::gui
