/*
 * Keeps the chats, contacts, groups and channels in plain row stores and derives from them the
 * three models that QML shows: active chats, directory and contact picker. Queries go out through
 * the model actor, and their answers update a store first and then the models and counts that
 * depend on it. Changing a search text or a section leaves the stores alone and only rebuilds a
 * model. User actions such as pinning are posted as commands and alter no row here. The cache file
 * only fills a chat store that is still empty, so it cannot override live data.
 */
#include "tessarin/gui/chat_list.hpp"

#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "tessarin_app/chat/cache.hpp"

namespace tessarin::gui {

namespace {

namespace models = tessarin_core::models;
namespace list_messages = tessarin_app::commands::messages;
using tessarin_app::commands::ChannelEntry;
using tessarin_app::commands::ContactEntry;
using tessarin_app::commands::GroupEntry;

// Rows sorted for the directory, stably.
void sort_directory_rows(std::vector<ChatListItem>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ChatListItem& a, const ChatListItem& b) {
    // Only a strict "less" may count as true: the sort requires that equal rows compare false both
    // ways round.
    return compare_directory_items(a, b) == std::strong_ordering::less;
  });
}

// Takes its arguments by value because a coroutine outlives the call that started it: references
// to the caller's strings would dangle after the first suspension.
rt::Task<void> load_chat_list_cache(QPointer<TessarinChatList> model, std::string account) {
  // The lambda copies the account since it runs on another thread, and the name is needed again
  // below.
  auto reading =
      rt::spawn_blocking([account] { return tessarin_app::chat::cache::read_sync(account); });
  std::vector<models::XmppChat> chats = co_await std::move(reading);
  // The model may have been destroyed while the file was being read. QPointer turns null then, so
  // the test has to come after the co_await.
  if (model) model->apply_cache(account, std::move(chats));
}

}  // namespace

TessarinChatList::TessarinChatList(QObject* parent) : actor::ConnectedModel(parent) {}

void TessarinChatList::reinit(const actor::SharedActors& actors, rt::Executor gui) {
  // Copied before the next line moves `gui` away; in the other order gui_ would hold a moved-from
  // executor.
  gui_ = gui;
  actor_ = actor::start_model_actor(this, std::move(gui));
  // Needs the address of the actor started just above, so it cannot come earlier.
  actor::wire_actor_subscriptions(*actors, *actor_);
  take_command_actor(actors);
  // Comes last, because a slot on readyChanged may call an invokable at once, and those that send
  // queries return false without actor_.
  set_ready(true);
}

// The pointer leads into chats_, and a later snapshot can erase that chat. Look the chat up again
// instead of keeping the pointer.
const ChatListItem* TessarinChatList::stored_chat(std::string_view chat_id) const {
  auto found = chats_.find(std::string(chat_id));
  return found == chats_.end() ? nullptr : &found->second;
}

// ---- Invokables ------------------------------------------------------------------------------

bool TessarinChatList::loadChatListSnapshot() {
  if (shutting_down() || !actor_) return false;
  // The four answers are applied separately, so the list fills piece by piece. The return value
  // true means only that the queries were posted, not that data has come.
  actor_->do_send(actor::GuiQuery<list_messages::RequestContacts>{});
  actor_->do_send(actor::GuiQuery<list_messages::RequestGroups>{});
  actor_->do_send(actor::GuiQuery<list_messages::RequestChannels>{});
  actor_->do_send(actor::GuiQuery<list_messages::RequestChatListSnapshot>{});
  return true;
}

bool TessarinChatList::loadCache(const QString& account) {
  if (shutting_down()) return false;
  std::string text = account.toStdString();
  // The file is read on the blocking pool; the list is applied back on the GUI thread.
  std::optional<rt::Executor> gui = gui_;
  // Loading the cache does not need the model actor, so it also works before reinit. The executor
  // then comes from the registry; qobject_cast gives null when the property is unset or holds
  // another kind of object.
  if (!gui) {
    if (auto* registry = qobject_cast<ActorRegistry*>(this->registry()))
      gui = registry->gui_executor();
  }
  if (gui) {
    rt::spawn_detached(*gui,
                       load_chat_list_cache(QPointer<TessarinChatList>(this), std::move(text)));
  } else {
    // Without an executor the read blocks this thread, and the cache is already applied when the
    // call returns.
    apply_cache(text, tessarin_app::chat::cache::read_sync(text));
  }
  return true;
}

bool TessarinChatList::refreshContacts() {
  if (shutting_down() || !actor_) return false;
  actor_->do_send(actor::GuiQuery<list_messages::RequestContacts>{});
  return true;
}

bool TessarinChatList::refreshGroups() {
  if (shutting_down() || !actor_) return false;
  actor_->do_send(actor::GuiQuery<list_messages::RequestGroups>{});
  return true;
}

bool TessarinChatList::refreshChannels() {
  if (shutting_down() || !actor_) return false;
  actor_->do_send(actor::GuiQuery<list_messages::RequestChannels>{});
  return true;
}

// Takes one JID per line. Blanks around a line are trimmed, empty lines skipped and duplicates
// merged, so "a", " b ", "" and "a" give the set {a, b}.
bool TessarinChatList::setExcludedContacts(const QString& jids) {
  std::set<std::string> excluded;
  for (const QString& piece : jids.split(QLatin1Char('\n'))) {
    QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) excluded.insert(trimmed.toStdString());
  }
  // Skips the rebuild for an unchanged set, which would otherwise empty and refill the whole
  // contacts model.
  if (excluded == excluded_contacts_) return true;
  excluded_contacts_ = std::move(excluded);
  rebuild_contacts_model();
  return true;
}

bool TessarinChatList::setNotificationSetting(const QString& chat_id, int setting) {
  if (shutting_down() || !command_actor()) return false;
  auto chat = models::parse_jid<models::ChatId>(chat_id.toStdString());
  // The range check has to precede the cast below: 0, 1 and 2 pass, while -1 or 3 is refused and
  // nothing is posted.
  if (!chat || setting < 0 || setting > 2) return false;
  return post_command(list_messages::SetNotificationSettingRequested{
      .chat_id = std::move(*chat),
      .setting = static_cast<tessarin_core::enums::NotificationSetting>(setting)});
}

bool TessarinChatList::togglePinned(const QString& chat_id) {
  if (shutting_down() || !command_actor()) return false;
  auto chat = models::parse_jid<models::ChatId>(chat_id.toStdString());
  if (!chat) return false;
  // No row is touched here: the pin shows once a chat with the new state is stored.
  return post_command(list_messages::TogglePinnedRequested{.chat_id = std::move(*chat)});
}

bool TessarinChatList::markChatRead(const QString& chat_id) {
  if (shutting_down() || !command_actor()) return false;
  auto chat = models::parse_jid<models::ChatId>(chat_id.toStdString());
  if (!chat) return false;
  return post_command(list_messages::MarkChatRead{.chat_id = std::move(*chat)});
}

bool TessarinChatList::markAllChatsRead() {
  if (shutting_down()) return false;
  return post_command(list_messages::MarkAllChatsRead{});
}

// A section depends on the current time as well as on the row, so it goes stale even when no
// message arrives. This derives it again from the stored times.
void TessarinChatList::refreshSections() {
  for (auto& [id, row] : chats_) row.section = chat_list_section_now(row.pinned, row.recency_ts);
  for (ChatListItem& row : channel_rows_) {
    row.section = chat_list_section_now(row.pinned, row.recency_ts);
  }
  rebuild_chat_list();
}

bool TessarinChatList::markChannelRead(const QString& channel_id) {
  if (shutting_down()) return false;
  // Sent as plain text: a channel is named by a URI, so it does not go through parse_jid as a chat
  // id does.
  return post_command(list_messages::MarkChannelRead{.channel_id = channel_id.toStdString()});
}

// ---- Snapshot replies ---------------------------------------------------------------------

void TessarinChatList::answered(std::type_identity<list_messages::RequestChatListSnapshot>,
                                tessarin_app::commands::ChatListSnapshotResult reply) {
  // An empty reply never removes stored chats.
  if (!reply.chats.empty() || chats_.empty()) reconcile_snapshot(reply.chats);
}

void TessarinChatList::answered(std::type_identity<list_messages::RequestContacts>,
                                tessarin_app::commands::ContactsSnapshotResult reply) {
  std::vector<ChatListItem> rows;
  for (const ContactEntry& entry : reply.contacts) {
    // An entry for which contact_row gives no row is left out.
    if (auto row = contact_row(entry)) rows.push_back(std::move(*row));
  }
  sort_directory_rows(rows);
  // Replaces the whole store, so a contact missing from the answer disappears. The three updates
  // below read contact_rows_ and must follow this line.
  contact_rows_ = std::move(rows);
  update_service_count();
  rebuild_contacts_model();
  rebuild_directory_model();
}

void TessarinChatList::answered(std::type_identity<list_messages::RequestGroups>,
                                tessarin_app::commands::GroupsSnapshotResult reply) {
  std::vector<ChatListItem> rows;
  for (const GroupEntry& entry : reply.groups) {
    if (auto row = group_row(entry)) rows.push_back(std::move(*row));
  }
  sort_directory_rows(rows);
  group_rows_ = std::move(rows);
  // Groups feed only the directory, so the other models need no rebuild.
  rebuild_directory_model();
}

void TessarinChatList::answered(std::type_identity<list_messages::RequestChannels>,
                                tessarin_app::commands::ChannelsSnapshotResult reply) {
  std::vector<ChatListItem> rows;
  for (const ChannelEntry& entry : reply.channels) rows.push_back(channel_row(entry));
  sort_directory_rows(rows);
  channel_rows_ = std::move(rows);
  // Channels appear in the directory and among the active chats, and they count towards the unread
  // total, so all three are brought up to date.
  rebuild_directory_model();
  rebuild_chat_list();
  refresh_total_unread_count();
}

// ---- Properties ------------------------------------------------------------------------------

void TessarinChatList::set_search_text(const QString& value) {
  if (value == search_text_) return;
  search_text_ = value;
  // Rebuilt before the signal, so that a slot on searchTextChanged already sees the filtered rows.
  rebuild_chat_list();
  emit searchTextChanged();
}

void TessarinChatList::set_ignore_pinned_state(bool value) {
  if (value == ignore_pinned_state_) return;
  // Must be stored before the rebuild, which picks its order through active_compare and so reads
  // this member.
  ignore_pinned_state_ = value;
  rebuild_chat_list();
  emit ignorePinnedStateChanged();
}

void TessarinChatList::set_directory_search_text(const QString& value) {
  if (value == directory_search_text_) return;
  directory_search_text_ = value;
  rebuild_directory_model();
  emit directorySearchTextChanged();
}

void TessarinChatList::set_contact_search_text(const QString& value) {
  if (value == contact_search_text_) return;
  contact_search_text_ = value;
  rebuild_contacts_model();
  emit contactSearchTextChanged();
}

void TessarinChatList::set_directory_section(int value) {
  if (value == directory_section_) return;
  directory_section_ = value;
  rebuild_directory_model();
  emit directorySectionChanged();
}

void TessarinChatList::set_current_account(const QString& value) {
  if (value == current_account_) return;
  current_account_ = value;
  emit currentAccountChanged();
}

// Signals even when the value is unchanged, unlike set_cache_account. A count written here lasts
// until update_service_count next finds a different one.
void TessarinChatList::write_service_entity_count(int value) {
  service_entity_count_ = value;
  emit serviceEntityCountChanged();
}

void TessarinChatList::write_total_unread_count(int value) {
  total_unread_count_ = value;
  emit totalUnreadCountChanged();
}

void TessarinChatList::write_cache_account(const QString& value) {
  cache_account_ = value;
  emit cacheAccountChanged();
}

void TessarinChatList::write_cache_ready(bool value) {
  cache_ready_ = value;
  emit cacheReadyChanged();
}

void TessarinChatList::set_cache_account(const QString& value) {
  if (value == cache_account_) return;
  cache_account_ = value;
  emit cacheAccountChanged();
}

void TessarinChatList::set_cache_ready(bool value) {
  if (value == cache_ready_) return;
  cache_ready_ = value;
  emit cacheReadyChanged();
}

// ---- Store and rebuilds ----------------------------------------------------------------------

ChatListCompare TessarinChatList::active_compare() const {
  // The full rebuild and the single-row updates both take their order from here. If they differed,
  // a single row would be placed by another order than the one the model is sorted in.
  return ignore_pinned_state_ ? &compare_active_items_by_recency : &compare_active_items;
}

// Merges one chat into the store and returns the stored row. The reference is good only until that
// chat is erased.
const ChatListItem& TessarinChatList::store_chat(const models::XmppChat& chat) {
  ChatListItem row = chat_row(chat);
  auto found = chats_.find(row.chat_id);
  if (found != chats_.end()) {
    // An update keeps the number the chat was given when it was first stored; only a new chat
    // takes the next one.
    row.arrival_seq = found->second.arrival_seq;
    // The time of last activity never moves back. With 200 stored and 150 arriving, the row keeps
    // 200, and its section is worked out again because chat_row knew only the 150. The other new
    // values, such as the pin, are still taken over.
    if (found->second.recency_ts > row.recency_ts) {
      row.recency_ts = found->second.recency_ts;
      row.last_message_timestamp = found->second.recency_ts;
      row.section = chat_list_section_now(row.pinned, row.recency_ts);
      // The shown time of the last activity stays with the kept time.
      row.date = found->second.date;
    }
    found->second = std::move(row);
    return found->second;
  }
  row.arrival_seq = next_arrival_++;
  // Copied out first, because the row is moved on the next line and has to keep its own chat_id.
  std::string id = row.chat_id;
  return chats_.insert_or_assign(std::move(id), std::move(row)).first->second;
}

bool TessarinChatList::should_show_chat(const ChatListItem& row) const {
  return row.active_candidate && search_matches(row, search_text_.toStdString());
}

// The one-row counterpart of rebuild_chat_list: it applies the same filter and order, so both lead
// to the same list.
void TessarinChatList::update_item_models(const ChatListItem& row) {
  if (update_item_model(active_, row, should_show_chat(row), active_compare())) {
    emit activeChatsChanged();
  }
}

void TessarinChatList::rebuild_chat_list() {
  std::vector<ChatListItem> rows;
  for (const auto& [id, row] : chats_) {
    if (should_show_chat(row)) rows.push_back(row);
  }
  for (const ChatListItem& row : channel_rows_) {
    if (should_show_chat(row)) rows.push_back(row);
  }
  ChatListCompare compare = active_compare();
  // Rows that compare equal keep the order in which they were gathered, chats before channels.
  std::stable_sort(rows.begin(), rows.end(),
                   [compare](const ChatListItem& a, const ChatListItem& b) {
                     return compare(a, b) == std::strong_ordering::less;
                   });
  if (reconcile_sorted_model(active_, rows, compare)) emit activeChatsChanged();
}

void TessarinChatList::rebuild_directory_model() {
  // A rebuild reached from inside a change of the directory model waits for the next one.
  if (directory_.modifying()) return;
  std::vector<ChatListItem> rows;
  std::string query = directory_search_text_.toStdString();
  auto take = [&](const std::vector<ChatListItem>& source, auto keep) {
    for (const ChatListItem& row : source) {
      if (keep(row) && search_matches(row, query)) rows.push_back(row);
    }
  };
  // Section 1 shows groups, 2 services and 3 channels. Any other number, 0 and negatives included,
  // shows the contacts that are not services.
  switch (directory_section_) {
    case 1:
      take(group_rows_, [](const ChatListItem&) { return true; });
      break;
    case 2:
      take(contact_rows_, [](const ChatListItem& row) { return row.is_service; });
      break;
    case 3:
      take(channel_rows_, [](const ChatListItem&) { return true; });
      break;
    default:
      take(contact_rows_, [](const ChatListItem& row) { return !row.is_service; });
      break;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ChatListItem& a, const ChatListItem& b) {
    return compare_directory_items(a, b) == std::strong_ordering::less;
  });
  if (reconcile_sorted_model(directory_, rows, &compare_directory_items)) {
    emit directoryChatsChanged();
  }
}

// Empties the model and fills it again instead of reconciling it. No sort is needed: contact_rows_
// was sorted when it was stored, and filtering keeps that order.
void TessarinChatList::rebuild_contacts_model() {
  while (!contacts_.rows().empty()) contacts_.remove_row(0);
  std::string query = contact_search_text_.toStdString();
  for (const ChatListItem& row : contact_rows_) {
    // Exclusion compares the exact text of the id, so a JID written in another form does not
    // match.
    if (row.is_service || excluded_contacts_.contains(row.chat_id)) continue;
    if (!search_matches(row, query)) continue;
    contacts_.insert_row(static_cast<int>(contacts_.rows().size()), row);
  }
  emit contactChatsChanged();
}

void TessarinChatList::refresh_total_unread_count() {
  // Summed in 64 bits so that many large counts cannot overflow before the clamp to int. A
  // negative count adds nothing: 3, -1 and 2 give 5.
  std::int64_t total = 0;
  for (const auto& [id, row] : chats_) total += std::max(row.unread_count, 0);
  for (const ChatListItem& row : channel_rows_) total += std::max(row.unread_count, 0);
  int shown = clamp_count(total);
  if (shown == total_unread_count_) return;
  total_unread_count_ = shown;
  emit totalUnreadCountChanged();
}

void TessarinChatList::update_service_count() {
  int count =
      static_cast<int>(std::count_if(contact_rows_.begin(), contact_rows_.end(),
                                     [](const ChatListItem& row) { return row.is_service; }));
  if (count == service_entity_count_) return;
  service_entity_count_ = count;
  emit serviceEntityCountChanged();
}

void TessarinChatList::drop_active_row(const std::string& chat_id) {
  // update_item_model wants a whole row, so a blank one carrying just the id stands in for the
  // chat, which may already be gone from the store.
  ChatListItem key;
  key.chat_id = chat_id;
  if (update_item_model(active_, key, false, active_compare())) emit activeChatsChanged();
}

// Makes the store match the given list: with a and b stored and b and c given, a is dropped, b
// merged and c added. An empty list would drop every chat, so both callers guard against that
// while chats are stored.
void TessarinChatList::reconcile_snapshot(const std::vector<models::XmppChat>& chats) {
  std::set<std::string> ids;
  for (const models::XmppChat& chat : chats) ids.insert(chat.id.str());
  // Collected first, since erasing inside the loop would invalidate its iterator. The ids are
  // copies, because they are still used after their entries are gone.
  std::vector<std::string> gone;
  for (const auto& [id, row] : chats_) {
    if (!ids.contains(id)) gone.push_back(id);
  }
  for (const std::string& id : gone) {
    chats_.erase(id);
    drop_active_row(id);
  }
  for (const models::XmppChat& chat : chats) {
    // A copy rather than a reference, because the model update can emit signals, and a slot may
    // change the store while the row is in use.
    ChatListItem row = store_chat(chat);
    update_item_models(row);
  }
  refresh_total_unread_count();
  update_service_count();
}

void TessarinChatList::apply_cache(const std::string& account,
                                   std::vector<models::XmppChat> chats) {
  // A live snapshot may have arrived while the file was being read. The older cached chats are
  // then ignored.
  if (!chats.empty() && chats_.empty()) {
    std::vector<models::XmppChat> shown;
    shown.reserve(chats.size());
    for (const models::XmppChat& chat : chats) shown.push_back(cached_chat_for_display(chat));
    reconcile_snapshot(shown);
  }
  // Set even when the cache was empty or ignored, so ready means that the load has finished, not
  // that it brought chats. The account goes first, so that a slot on cacheReadyChanged reads the
  // right one.
  set_cache_account(QString::fromStdString(account));
  set_cache_ready(true);
}

}  // namespace tessarin::gui
