#pragma once

// `TessarinChannel`: the page of one followed publish-subscribe channel, named by its URI text.
// It shows the stored items newest first in pages of 30, the channel's unread count and avatar,
// marks items read, asks the server for fresh items and unfollows the channel. Module
// tessarin::gui::channel.
//
//   TessarinChannel { id: channel; registry: ActorRegistry; channelId: uri }
//   channel.load(); ...; channel.loadMore()
//
// A page after the first names the last row shown by its time and item id, so that items that
// share that time and did not fit on the previous page come on the next one.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/channels.hpp"

namespace tessarin::gui {

inline constexpr std::string_view kChannelTarget = "tessarin::gui::channel";
inline constexpr std::int64_t kChannelPageSize = 30;

// One item of the channel, as QML sees a row or a whole value.
struct ChannelItemRow {
  Q_GADGET
  Q_PROPERTY(QString itemId MEMBER itemId)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString summary MEMBER summary)
  Q_PROPERTY(QString body MEMBER body)
  Q_PROPERTY(QString contentType MEMBER contentType)
  Q_PROPERTY(QString authorName MEMBER authorName)
  Q_PROPERTY(QString link MEMBER link)
  Q_PROPERTY(qint64 publishedTs MEMBER publishedTs)
  Q_PROPERTY(bool unread MEMBER unread)

 public:
  QString itemId;
  QString title;
  QString summary;
  QString body;
  QString contentType;
  QString authorName;
  QString link;
  qint64 publishedTs = 0;
  bool unread = false;

  static ChannelItemRow from(const tessarin_app::commands::ChannelItemEntry& entry);
};

class ChannelItemsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<ChannelItemRow>& rows() const { return rows_; }
  void clear();
  void append(std::vector<ChannelItemRow> rows);
  // Clears the first unread mark of the item; false when no unread row has that id.
  bool clear_unread(const QString& item_id);

 private:
  std::vector<ChannelItemRow> rows_;
};

class TessarinChannel : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QObject* items READ items NOTIFY itemsChanged)
  Q_PROPERTY(QString channelId READ channelId WRITE set_channel_id NOTIFY channelIdChanged)
  Q_PROPERTY(bool exhausted READ exhausted WRITE write_exhausted NOTIFY exhaustedChanged)
  Q_PROPERTY(bool refreshing READ refreshing WRITE write_refreshing NOTIFY refreshingChanged)
  Q_PROPERTY(int unreadCount READ unreadCount WRITE write_unread_count NOTIFY unreadCountChanged)
  Q_PROPERTY(QString photo READ photo WRITE write_photo NOTIFY photoChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinChannel(QObject* parent = nullptr);

  Q_INVOKABLE bool load();
  Q_INVOKABLE bool loadItem(const QString& item_id);
  Q_INVOKABLE bool loadMore();
  Q_INVOKABLE bool markRead();
  Q_INVOKABLE bool markItemRead(const QString& item_id);
  Q_INVOKABLE QVariant channelItem(const QString& item_id) const;
  Q_INVOKABLE bool refresh();
  Q_INVOKABLE bool unfollow();

  QObject* items() { return &items_; }
  QString channelId() const { return channel_id_; }
  bool exhausted() const { return exhausted_; }
  bool refreshing() const { return refreshing_; }
  int unreadCount() const { return unread_count_; }
  QString photo() const { return photo_; }
  void set_channel_id(const QString& value);
  void write_exhausted(bool value);
  void write_refreshing(bool value);
  void write_unread_count(int value);
  void write_photo(const QString& value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kChannelTarget; }

  void answered(std::type_identity<tessarin_app::commands::messages::RequestChannelItems>,
                tessarin_app::commands::ChannelItemsResult page);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChannelItem>,
                tessarin_app::commands::ChannelItemResult reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RefreshChannelRequested>);
  void unanswered(std::type_identity<tessarin_app::commands::messages::RefreshChannelRequested>);
  void answered(std::type_identity<tessarin_app::commands::messages::UnfollowChannelRequested>,
                tessarin_core::controller::SimpleResponse reply);
  void on_event(const tessarin_proto::events::AppEvent& event);

 signals:
  void itemsChanged();
  void itemLoaded(const QVariant& item);
  void channelIdChanged();
  void exhaustedChanged();
  void refreshingChanged();
  void unreadCountChanged();
  void photoChanged();
  void unfollowed();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  // The last row shown: its time and item id.
  struct Cursor {
    std::int64_t published_ts = 0;
    std::string item_id;
  };

  bool request_page(std::optional<Cursor> before);
  void set_refreshing(bool value);
  void set_unread_count(int value);

  std::optional<rt::Addr<actor::ConnectedModelActor<TessarinChannel>>> actor_;
  ChannelItemsModel items_;
  QString channel_id_;
  bool exhausted_ = false;
  bool refreshing_ = false;
  int unread_count_ = 0;
  QString photo_;
  std::optional<Cursor> cursor_;
  bool awaiting_first_page_ = false;
};

}  // namespace tessarin::gui

Q_DECLARE_METATYPE(tessarin::gui::ChannelItemRow)
