#pragma once

// `TessarinChatList`: the account's chats, its directory and its contacts picker as three list
// models, filled from the chat-list cache file, from the command layer's snapshots and from
// application events, which patch single rows. Module tessarin::gui::chat_list.
//
//   TessarinChatList { registry: ActorRegistry }     // connects itself
//   chatList.loadCache(account)                       // the last cached list, then cacheReady
//   chatList.loadChatListSnapshot()                   // the live lists, reconciled into it
//
// The store holds a row per chat of the account, shown or not (closed chats and chats outside
// the search stay stored and count in totalUnreadCount). A row's recency never goes back, and
// chats of equal recency keep the order in which they first reached the store. Until cacheReady
// is set, the events that patch rows are skipped.

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessarin/actor/active_model.hpp"
#include "tessarin/gui/chat_list_rows.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_proto/events/contact.hpp"

namespace tessarin_data::db::channel {
struct Channel;
}  // namespace tessarin_data::db::channel

namespace tessarin::gui {

inline constexpr std::string_view kChatListTarget = "tessarin::gui::chat_list";

class TessarinChatList : public actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QObject* activeChats READ activeChats NOTIFY activeChatsChanged)
  Q_PROPERTY(QObject* directoryChats READ directoryChats NOTIFY directoryChatsChanged)
  Q_PROPERTY(QObject* contactChats READ contactChats NOTIFY contactChatsChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE set_search_text NOTIFY searchTextChanged)
  Q_PROPERTY(bool ignorePinnedState READ ignorePinnedState WRITE set_ignore_pinned_state NOTIFY
                 ignorePinnedStateChanged)
  Q_PROPERTY(QString directorySearchText READ directorySearchText WRITE set_directory_search_text
                 NOTIFY directorySearchTextChanged)
  Q_PROPERTY(QString contactSearchText READ contactSearchText WRITE set_contact_search_text NOTIFY
                 contactSearchTextChanged)
  Q_PROPERTY(int directorySection READ directorySection WRITE set_directory_section NOTIFY
                 directorySectionChanged)
  Q_PROPERTY(int serviceEntityCount READ serviceEntityCount WRITE write_service_entity_count NOTIFY
                 serviceEntityCountChanged)
  Q_PROPERTY(int totalUnreadCount READ totalUnreadCount WRITE write_total_unread_count NOTIFY
                 totalUnreadCountChanged)
  Q_PROPERTY(QString currentAccount READ currentAccount WRITE set_current_account NOTIFY
                 currentAccountChanged)
  Q_PROPERTY(
      QString cacheAccount READ cacheAccount WRITE write_cache_account NOTIFY cacheAccountChanged)
  Q_PROPERTY(bool cacheReady READ cacheReady WRITE write_cache_ready NOTIFY cacheReadyChanged)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)

 public:
  explicit TessarinChatList(QObject* parent = nullptr);

  Q_INVOKABLE bool loadChatListSnapshot();
  Q_INVOKABLE bool loadCache(const QString& account);
  Q_INVOKABLE bool refreshContacts();
  Q_INVOKABLE bool refreshGroups();
  Q_INVOKABLE bool refreshChannels();
  Q_INVOKABLE bool setExcludedContacts(const QString& jids);
  Q_INVOKABLE bool setNotificationSetting(const QString& chat_id, int setting);
  Q_INVOKABLE bool togglePinned(const QString& chat_id);
  Q_INVOKABLE bool markChatRead(const QString& chat_id);
  Q_INVOKABLE bool markAllChatsRead();
  Q_INVOKABLE void refreshSections();
  Q_INVOKABLE bool markChannelRead(const QString& channel_id);

  QObject* activeChats() { return &active_; }
  QObject* directoryChats() { return &directory_; }
  QObject* contactChats() { return &contacts_; }
  QString searchText() const { return search_text_; }
  bool ignorePinnedState() const { return ignore_pinned_state_; }
  QString directorySearchText() const { return directory_search_text_; }
  QString contactSearchText() const { return contact_search_text_; }
  int directorySection() const { return directory_section_; }
  int serviceEntityCount() const { return service_entity_count_; }
  int totalUnreadCount() const { return total_unread_count_; }
  QString currentAccount() const { return current_account_; }
  QString cacheAccount() const { return cache_account_; }
  bool cacheReady() const { return cache_ready_; }

  void set_search_text(const QString& value);
  void set_ignore_pinned_state(bool value);
  void set_directory_search_text(const QString& value);
  void set_contact_search_text(const QString& value);
  void set_directory_section(int value);
  void set_current_account(const QString& value);
  // QML writes of the computed properties store the value and emit the signal.
  void write_service_entity_count(int value);
  void write_total_unread_count(int value);
  void write_cache_account(const QString& value);
  void write_cache_ready(bool value);

  void reinit(const actor::SharedActors& actors, rt::Executor gui) override;
  std::string_view log_target() const override { return kChatListTarget; }

  void on_event(const tessarin_proto::events::AppEvent& event);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChatListSnapshot>,
                tessarin_app::commands::ChatListSnapshotResult reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestContacts>,
                tessarin_app::commands::ContactsSnapshotResult reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestGroups>,
                tessarin_app::commands::GroupsSnapshotResult reply);
  void answered(std::type_identity<tessarin_app::commands::messages::RequestChannels>,
                tessarin_app::commands::ChannelsSnapshotResult reply);

  // The cache load's second half, on the GUI thread with the file's chats.
  void apply_cache(const std::string& account, std::vector<tessarin_core::models::XmppChat> chats);

  // For tests: the chat store's row of a chat.
  const ChatListItem* stored_chat(std::string_view chat_id) const;

 signals:
  void activeChatsChanged();
  void directoryChatsChanged();
  void contactChatsChanged();
  void searchTextChanged();
  void ignorePinnedStateChanged();
  void directorySearchTextChanged();
  void contactSearchTextChanged();
  void directorySectionChanged();
  void serviceEntityCountChanged();
  void totalUnreadCountChanged();
  void currentAccountChanged();
  void cacheAccountChanged();
  void cacheReadyChanged();
  void readyChanged();

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  using ModelActor = actor::ConnectedModelActor<TessarinChatList>;

  ChatListCompare active_compare() const;
  const ChatListItem& store_chat(const tessarin_core::models::XmppChat& chat);
  bool should_show_chat(const ChatListItem& row) const;
  void update_item_models(const ChatListItem& row);
  void rebuild_chat_list();
  void rebuild_directory_model();
  void rebuild_contacts_model();
  void refresh_total_unread_count();
  void update_service_count();
  void reconcile_snapshot(const std::vector<tessarin_core::models::XmppChat>& chats);
  void set_cache_account(const QString& value);
  void set_cache_ready(bool value);
  // Removes the chat's row from the active list, emitting on a change.
  void drop_active_row(const std::string& chat_id);

  // Live patches.
  void patch_row_from_message(const tessarin_core::models::XmppMessage& message, bool count_unread);
  void patch_last_message_receipt(const std::string& chat_id, const std::string& message_id,
                                  tessarin_core::enums::ReadReceipt receipt);
  void patch_last_message_send_status(const std::string& chat_id, const std::string& message_id,
                                      tessarin_core::enums::SendStatus status);
  void set_unread_count(const std::string& chat_id, std::int64_t count, bool mention);
  void patch_last_message_preview(const tessarin_core::models::XmppMessage& message);
  void update_chat(const tessarin_core::models::XmppChat& chat);
  void apply_presence_batch(
      const std::vector<tessarin_proto::events::ContactPresenceUpdate>& updates);
  void replace_avatar_url(const std::string& account, const std::string& old_url,
                          const std::string& new_url);
  void remove_from_active_only(const std::string& chat_id);
  void remove_chat(const std::string& chat_id);
  void apply_live_reset(const std::vector<tessarin_core::models::XmppChat>& chats);
  void update_channel_row(const tessarin_data::db::channel::Channel& channel,
                          const std::string& photo);
  void remove_channel(const std::string& channel_id);
  // Puts a changed copy of a stored row back and updates the active list.
  void restore_row(ChatListItem row);

  ChatListModel active_;
  ChatListModel directory_;
  ChatListModel contacts_;
  std::unordered_map<std::string, ChatListItem> chats_;
  std::uint32_t next_arrival_ = 0;
  std::set<std::string> excluded_contacts_;
  std::vector<ChatListItem> contact_rows_;
  std::vector<ChatListItem> group_rows_;
  std::vector<ChatListItem> channel_rows_;
  QString search_text_;
  bool ignore_pinned_state_ = false;
  QString directory_search_text_;
  QString contact_search_text_;
  int directory_section_ = 0;
  int service_entity_count_ = 0;
  int total_unread_count_ = 0;
  QString current_account_;
  QString cache_account_;
  bool cache_ready_ = false;
  std::optional<rt::Executor> gui_;
  std::optional<rt::Addr<ModelActor>> actor_;
};

}  // namespace tessarin::gui
