// The chat list object on a real actor system: the cache file written by the chat state's cache
// writer, and a scripted stream of application events delivered by the real event bus while
// QAbstractItemModelTester watches the list models.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

#include "bridge_env.hpp"
#include "command_stand_in.hpp"
#include "rt/task.hpp"
#include "tessarin/gui/chat_list.hpp"
#include "tessarin_app/chat/cache.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::bridge {
namespace {
namespace chat_list_test {

using tessarin::gui::ChatListItem;
using tessarin::gui::ChatListModel;
using tessarin::gui::TessarinChatList;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;
namespace events = tessarin_proto::events;
namespace enums = tessarin_core::enums;

tessarin_core::models::ChatId chat_id_of(const std::string& text) {
  return *tessarin_core::models::ChatId::from_str(text);
}

XmppChat chat(const std::string& id, std::int64_t last, const std::string& text = "") {
  XmppChat record{.id = chat_id_of(id)};
  record.name = id.substr(0, id.find('@'));
  record.last_message_timestamp = last;
  record.date = "t" + std::to_string(last);
  record.last_message = text;
  record.last_message_id = "m" + std::to_string(last);
  record.last_message_type = enums::MessageType::Text;
  return record;
}

XmppMessage message(const std::string& chat, const std::string& id, std::int64_t at,
                    const std::string& text, bool outgoing = false) {
  XmppMessage m{.chat_id = chat_id_of(chat)};
  m.id = id;
  m.msg_type = enums::MessageType::Text;
  m.text = text;
  m.timestamp = "t" + std::to_string(at);
  m.timestamp_unix = at;
  m.is_outgoing = outgoing;
  if (outgoing) m.send_status = enums::SendStatus::Pending;
  return m;
}

void write_cache(const std::string& account, std::vector<XmppChat> chats) {
  bool written = false;
  auto write = [](std::string account, std::vector<XmppChat> chats, bool* done) -> rt::Task<void> {
    auto writing =
        tessarin_app::chat::cache::write_chat_list_cache(std::move(account), std::move(chats));
    auto result = co_await std::move(writing);
    EXPECT_TRUE(result.has_value());
    *done = true;
  };
  rt::spawn_detached(registry().gui_executor(), write(account, std::move(chats), &written));
  ASSERT_TRUE(pump_until([&] { return written; }));
}

void publish(events::AppEvent event) {
  actors()->event_bus.do_send(events::PublishEventQueued::from(std::move(event)));
}

std::vector<std::string> shown_ids(QObject* model) {
  std::vector<std::string> ids;
  for (const ChatListItem& row : static_cast<ChatListModel*>(model)->rows()) {
    ids.push_back(row.chat_id);
  }
  return ids;
}

const ChatListItem* shown_row(QObject* model, const std::string& id) {
  for (const ChatListItem& row : static_cast<ChatListModel*>(model)->rows()) {
    if (row.chat_id == id) return &row;
  }
  return nullptr;
}

class ChatListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = std::make_unique<TessarinChatList>();
    for (QObject* model : {list->activeChats(), list->directoryChats(), list->contactChats()}) {
      testers.push_back(std::make_unique<QAbstractItemModelTester>(
          static_cast<QAbstractItemModel*>(model),
          QAbstractItemModelTester::FailureReportingMode::Fatal));
    }
    world = std::make_unique<StandInWorld>();
    list->setProperty("registry", QVariant::fromValue<QObject*>(world->registry.get()));
    ASSERT_TRUE(pump_until([&] { return list->ready(); }));
  }

  // Loads a cache of `chats` for a fresh account and waits for it.
  void load(const std::string& account, std::vector<XmppChat> chats) {
    write_cache(account, std::move(chats));
    ASSERT_TRUE(list->loadCache(QString::fromStdString(account)));
    ASSERT_TRUE(pump_until([&] { return list->cacheReady(); }));
  }

  // Publishes an unread count for `marker` and waits until it shows: every event published
  // before it has then been handled.
  void settle(const std::string& marker, int count) {
    publish(events::ChatUnreadCountUpdated{.chat_id = marker, .unread_count = count});
    ASSERT_TRUE(pump_until([&] {
      const ChatListItem* row = list->stored_chat(marker);
      return row && row->unread_count == count;
    }));
  }

  std::unique_ptr<StandInWorld> world;
  std::unique_ptr<TessarinChatList> list;
  std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
};

TEST_F(ChatListTest, LoadsTheCacheFileClearingGroupFlagsOnce) {
  XmppChat room = chat("room@conference.example.org", 300, "hello");
  room.is_group = true;
  room.muc_connected = true;
  room.room_join_pending = true;
  room.muc_syncing = true;
  XmppChat closed = chat("closed@example.org", 400, "bye");
  closed.closed = true;
  closed.unread_count = 5;
  XmppChat ann = chat("ann@example.org", 200, "> quoted\nanswer");
  ann.unread_count = 2;
  load("cache-one@example.org", {ann, room, closed});

  EXPECT_EQ(list->cacheAccount(), "cache-one@example.org");
  EXPECT_EQ(shown_ids(list->activeChats()),
            (std::vector<std::string>{"room@conference.example.org", "ann@example.org"}));
  const ChatListItem* group = list->stored_chat("room@conference.example.org");
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->muc_connected || group->joining || group->muc_syncing);
  EXPECT_EQ(group->subtitle, "Not joined");
  EXPECT_EQ(shown_row(list->activeChats(), "ann@example.org")->preview, "answer");
  // The closed chat is hidden but counted.
  EXPECT_EQ(list->totalUnreadCount(), 7);

  // A second load, of another list, changes nothing: the store is no longer empty.
  write_cache("cache-one@example.org", {chat("other@example.org", 900)});
  QSignalSpy inserted(list->activeChats(), SIGNAL(rowsInserted(QModelIndex, int, int)));
  QSignalSpy changed(list->activeChats(),
                     SIGNAL(dataChanged(QModelIndex, QModelIndex, QVector<int>)));
  QSignalSpy account(list.get(), &TessarinChatList::cacheAccountChanged);
  bool second_done = false;
  QObject::connect(list.get(), &TessarinChatList::cacheAccountChanged, [&] { second_done = true; });
  ASSERT_TRUE(list->loadCache("cache-two@example.org"));
  ASSERT_TRUE(pump_until([&] { return second_done; }));
  EXPECT_EQ(inserted.count() + changed.count(), 0);
  EXPECT_EQ(list->stored_chat("other@example.org"), nullptr);
}

TEST_F(ChatListTest, AnEmptyCacheStillSetsCacheReady) {
  QSignalSpy ready(list.get(), &TessarinChatList::cacheReadyChanged);
  ASSERT_TRUE(list->loadCache("nobody@example.org"));
  ASSERT_TRUE(pump_until([&] { return list->cacheReady(); }));
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(list->cacheAccount(), "nobody@example.org");
  EXPECT_EQ(static_cast<ChatListModel*>(list->activeChats())->rowCount(), 0);
}

TEST_F(ChatListTest, EventsBeforeTheFirstListAreSkipped) {
  publish(events::ChatUpdated{.chat = chat("early@example.org", 10)});
  publish(events::ChatListReset{.chats = {chat("marker@example.org", 20)}});
  ASSERT_TRUE(pump_until([&] { return list->cacheReady(); }));
  EXPECT_EQ(list->stored_chat("early@example.org"), nullptr);
  EXPECT_EQ(shown_ids(list->activeChats()), (std::vector<std::string>{"marker@example.org"}));
}

TEST_F(ChatListTest, PatchesSingleRowsFromAScriptedEventStream) {
  XmppChat ann = chat("ann@example.org", 100, "first");
  XmppChat bob = chat("bob@example.org", 100, "same time");
  XmppChat room = chat("room@conference.example.org", 50, "old");
  room.is_group = true;
  XmppChat drafted = chat("drafted@example.org", 10, "under the draft");
  drafted.draft = "my draft";
  XmppChat closed = chat("closed@example.org", 5);
  closed.closed = true;
  closed.unread_count = 4;
  load("stream@example.org", {ann, bob, room, drafted, closed});
  // Equal recency: the order in which the chats first reached the store.
  EXPECT_EQ(shown_ids(list->activeChats()),
            (std::vector<std::string>{"ann@example.org", "bob@example.org",
                                      "room@conference.example.org", "drafted@example.org"}));
  EXPECT_EQ(list->totalUnreadCount(), 4);

  QAbstractItemModel* active = static_cast<QAbstractItemModel*>(list->activeChats());
  QSignalSpy inserted(active, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(active, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(active, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(active, &QAbstractItemModel::modelReset);
  auto clear_spies = [&] {
    inserted.clear();
    removed.clear();
    changed.clear();
  };

  // An equal record emits nothing (the marker's own change is the one dataChanged).
  publish(events::ChatUpdated{.chat = bob});
  settle("ann@example.org", 1);
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  EXPECT_EQ(changed.count(), 1);
  clear_spies();

  // One new message moves one row to the top and counts as unread.
  publish(events::MessageReceived{.message =
                                      message("room@conference.example.org", "r1", 500, "news")});
  ASSERT_TRUE(pump_until(
      [&] { return shown_ids(list->activeChats()).front() == "room@conference.example.org"; }));
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(shown_row(list->activeChats(), "room@conference.example.org")->unread_count, 1);
  clear_spies();

  // A record whose time went back keeps the row's time, date and place.
  XmppChat room_older = room;
  room_older.last_message_timestamp = 40;
  room_older.date = "t40";
  room_older.unread_count = 1;
  publish(events::ChatUpdated{.chat = room_older});
  // An archived live message changes nothing; a history message changes the preview only.
  XmppMessage archived = message("bob@example.org", "b-arch", 900, "archived");
  archived.is_from_archive = true;
  publish(events::MessageReceived{.message = archived});
  publish(events::MessageHistoryReceived{
      .messages = {message("bob@example.org", "b2", 150, "history")}});
  // A message in a draft chat moves it but keeps the draft as preview.
  publish(events::MessageReceived{.message = message("drafted@example.org", "d2", 200, "hidden")});
  // Our own message, then its receipt.
  publish(
      events::LocalMessageQueued{.message = message("ann@example.org", "a2", 120, "mine", true)});
  publish(events::MessageReceiptUpdated{.update = {.chat_id = chat_id_of("ann@example.org"),
                                                   .message_id = "a2",
                                                   .read_receipt = enums::ReadReceipt::Delivered}});
  // A closed chat's message brings it back.
  publish(events::MessageReceived{.message = message("closed@example.org", "c2", 600, "back")});
  settle("bob@example.org", 3);

  const ChatListItem* moved = list->stored_chat("room@conference.example.org");
  EXPECT_EQ(moved->recency_ts, 500);
  EXPECT_EQ(moved->last_message_timestamp, 500);
  EXPECT_EQ(moved->date, "t500");
  const ChatListItem* b = list->stored_chat("bob@example.org");
  EXPECT_EQ(b->preview, "history");
  EXPECT_EQ(b->recency_ts, 150);
  const ChatListItem* d = list->stored_chat("drafted@example.org");
  EXPECT_EQ(d->preview, "my draft");
  EXPECT_EQ(d->recency_ts, 200);
  const ChatListItem* a = list->stored_chat("ann@example.org");
  EXPECT_EQ(a->read_receipt, static_cast<int>(enums::ReadReceipt::Delivered));
  EXPECT_EQ(a->send_status, 0);
  EXPECT_EQ(
      shown_ids(list->activeChats()),
      (std::vector<std::string>{"closed@example.org", "room@conference.example.org",
                                "drafted@example.org", "bob@example.org", "ann@example.org"}));
  EXPECT_EQ(list->stored_chat("closed@example.org")->unread_count, 5);

  // A removed chat leaves the list but still counts.
  int total = list->totalUnreadCount();
  publish(events::ChatRemoved{.chat_id = "closed@example.org"});
  settle("bob@example.org", 4);
  EXPECT_EQ(shown_row(list->activeChats(), "closed@example.org"), nullptr);
  EXPECT_EQ(list->totalUnreadCount(), total + 1);

  // A room that was left leaves the list. The running chat state actor also hears the event
  // and may store the room back as a closed chat, which stays out of the list.
  publish(events::MucLeft{.room_jid = "room@conference.example.org"});
  settle("bob@example.org", 5);
  const ChatListItem* left = list->stored_chat("room@conference.example.org");
  EXPECT_TRUE(left == nullptr || !left->active_candidate);
  EXPECT_EQ(shown_row(list->activeChats(), "room@conference.example.org"), nullptr);

  // A reset with chats reconciles; one without chats for no current account empties.
  publish(
      events::ChatListReset{.chats = {chat("ann@example.org", 100), chat("new@example.org", 700)}});
  ASSERT_TRUE(pump_until([&] { return list->stored_chat("new@example.org") != nullptr; }));
  EXPECT_EQ(list->stored_chat("bob@example.org"), nullptr);
  // A new chat gets a number after every earlier arrival (five, or six with the closed room).
  EXPECT_GE(list->stored_chat("new@example.org")->arrival_seq, 5u);
  EXPECT_GT(list->stored_chat("new@example.org")->arrival_seq,
            list->stored_chat("ann@example.org")->arrival_seq);
  publish(events::ChatListReset{});
  ASSERT_TRUE(pump_until([&] { return !list->cacheReady(); }));
  EXPECT_EQ(static_cast<ChatListModel*>(list->activeChats())->rowCount(), 0);
  EXPECT_EQ(list->cacheAccount(), "");
  EXPECT_EQ(reset.count(), 0);
  // The next chat starts the arrival numbers again.
  publish(events::ChatListReset{.chats = {chat("again@example.org", 1)}});
  ASSERT_TRUE(pump_until([&] { return list->cacheReady(); }));
  EXPECT_EQ(list->stored_chat("again@example.org")->arrival_seq, 0u);
}

TEST_F(ChatListTest, AnEmptyResetForTheCachedAccountKeepsTheList) {
  list->setProperty("currentAccount", "kept@example.org");
  load("kept@example.org", {chat("ann@example.org", 100)});
  publish(events::ChatListReset{});
  settle("ann@example.org", 2);
  EXPECT_TRUE(list->cacheReady());
  EXPECT_EQ(list->cacheAccount(), "kept@example.org");
  EXPECT_EQ(shown_ids(list->activeChats()), (std::vector<std::string>{"ann@example.org"}));
}

tessarin_app::commands::ContactEntry contact(const std::string& jid, const std::string& name,
                                             bool service = false) {
  return {.jid = jid, .display_name = name, .client_names = "phone", .is_service = service};
}

TEST_F(ChatListTest, FillsTheDirectoryAndChannelsFromSnapshots) {
  auto& answers = *world->answers;
  answers.contacts.contacts = {contact("zed@example.org", "Zed"), contact("amy@example.org", ""),
                               contact("bot@example.org", "Bot", true), contact("", "nobody")};
  answers.groups.groups = {{.room_jid = "room@conference.example.org",
                            .name = "Room",
                            .connected = true,
                            .join_pending = true}};
  answers.channels.channels = {
      {.unread_count = 3,
       .last_item_ts = 1700000000,
       .channel_id = "xmpp:pubsub.example.org?pubsub;node=news",
       .name = "News",
       .last_item_title = "Headline"},
      {.unread_count = -4,
       .channel_id = "xmpp:blog@example.org?pubsub;node=urn%3Axmpp%3Amicroblog%3A0",
       .name = "Blog"}};
  answers.chat_list.chats = {chat("ann@example.org", 1700000100, "hi")};
  ASSERT_TRUE(list->loadChatListSnapshot());
  ASSERT_TRUE(pump_until([&] { return list->stored_chat("ann@example.org") != nullptr; }));
  EXPECT_FALSE(list->cacheReady());  // snapshots do not switch live patching on

  EXPECT_EQ(shown_ids(list->directoryChats()),
            (std::vector<std::string>{"amy@example.org", "zed@example.org"}));
  EXPECT_EQ(shown_row(list->directoryChats(), "amy@example.org")->title, "amy@example.org");
  EXPECT_EQ(shown_ids(list->contactChats()), shown_ids(list->directoryChats()));
  EXPECT_EQ(list->serviceEntityCount(), 1);
  list->set_directory_section(2);
  EXPECT_EQ(shown_ids(list->directoryChats()), (std::vector<std::string>{"bot@example.org"}));
  list->set_directory_section(1);
  EXPECT_EQ(shown_row(list->directoryChats(), "room@conference.example.org")->subtitle,
            "Joining...");
  list->set_directory_section(3);
  EXPECT_EQ(shown_ids(list->directoryChats()).size(), 2u);
  list->set_directory_section(7);
  EXPECT_EQ(shown_ids(list->directoryChats()),
            (std::vector<std::string>{"amy@example.org", "zed@example.org"}));
  // Channels join the active list; a negative count shows 0.
  EXPECT_EQ(shown_ids(list->activeChats()).front(), "ann@example.org");
  EXPECT_EQ(list->totalUnreadCount(), 3);

  // Excluded contacts leave the picker only; the same set again changes nothing.
  QSignalSpy picker(list.get(), &TessarinChatList::contactChatsChanged);
  list->setExcludedContacts(" zed@example.org\n\n");
  EXPECT_EQ(shown_ids(list->contactChats()), (std::vector<std::string>{"amy@example.org"}));
  list->setExcludedContacts("zed@example.org");
  EXPECT_EQ(picker.count(), 1);

  // A presence batch rewrites the directory row in place; the picker keeps its text.
  load("directory@example.org", {});
  QSignalSpy moved(list->directoryChats(),
                   SIGNAL(rowsMoved(QModelIndex, int, int, QModelIndex, int)));
  publish(events::ContactPresenceBatch{.updates = {{.jid = "amy@example.org",
                                                    .summary = "away now",
                                                    .status = enums::PresenceStatus::Away,
                                                    .status_text = "lunch"}}});
  ASSERT_TRUE(pump_until(
      [&] { return shown_row(list->directoryChats(), "amy@example.org")->summary == "away now"; }));
  EXPECT_EQ(shown_row(list->directoryChats(), "amy@example.org")->status_text, "lunch");
  EXPECT_EQ(shown_row(list->contactChats(), "amy@example.org")->summary, "phone");

  // A channel update patches its row; an unknown channel asks for the channels again.
  tessarin_data::db::channel::Channel news{
      .address = *tessarin_core::channel::ChannelAddress::parse_uri(
          "xmpp:pubsub.example.org?pubsub;node=news"),
      .title = "Daily News",
      .unread_count = 5,
      .last_item_ts = 1700000500,
      .last_item_title = "Later"};
  publish(events::ChannelUpdated{.channel = news});
  ASSERT_TRUE(pump_until([&] { return list->totalUnreadCount() == 5; }));
  EXPECT_EQ(shown_ids(list->activeChats()).front(), "xmpp:pubsub.example.org?pubsub;node=news");
  int asked = answers.channels_asked;
  news.address = *tessarin_core::channel::ChannelAddress::parse_uri(
      "xmpp:pubsub.example.org?pubsub;node=other");
  publish(events::ChannelUpdated{.channel = news});
  // The refetched channels bring the stored counts back.
  ASSERT_TRUE(pump_until([&] { return answers.channels_asked == asked + 1; }));
  ASSERT_TRUE(pump_until([&] { return list->totalUnreadCount() == 3; }));
  publish(events::ChannelRemoved{.channel_id = "xmpp:pubsub.example.org?pubsub;node=news"});
  ASSERT_TRUE(pump_until([&] { return list->totalUnreadCount() == 0; }));
  EXPECT_EQ(shown_row(list->activeChats(), "xmpp:pubsub.example.org?pubsub;node=news"), nullptr);
}

TEST_F(ChatListTest, SnapshotsKeepArrivalNumbersAndAnEmptyOneKeepsTheList) {
  load("snapshots@example.org", {chat("ann@example.org", 10), chat("bob@example.org", 20)});
  auto& answers = *world->answers;
  int round = 0;
  // Replies to different queries may be applied in either order: a snapshot that changes the
  // list is waited for by its effect, an empty one at least until a later query's answer shows.
  auto snapshot = [&](std::vector<XmppChat> chats, auto applied) {
    answers.chat_list.chats = std::move(chats);
    ASSERT_TRUE(list->loadChatListSnapshot());
    std::string marker = "marker" + std::to_string(++round) + "@example.org";
    answers.contacts.contacts = {contact(marker, "Marker")};
    ASSERT_TRUE(list->refreshContacts());
    ASSERT_TRUE(pump_until(
        [&] { return shown_row(list->contactChats(), marker) != nullptr && applied(); }));
  };
  const auto bob_stored = [&] { return list->stored_chat("bob@example.org") != nullptr; };
  // An empty reply leaves the cached list alone.
  snapshot({}, [] { return true; });
  EXPECT_TRUE(bob_stored());
  // Bob leaves and comes back: a new number after his first (events of the running system may
  // take numbers in between); Ann keeps hers.
  snapshot({chat("ann@example.org", 10)}, [&] { return !bob_stored(); });
  snapshot({chat("ann@example.org", 10), chat("bob@example.org", 20)}, bob_stored);
  EXPECT_EQ(list->stored_chat("ann@example.org")->arrival_seq, 0u);
  EXPECT_GE(list->stored_chat("bob@example.org")->arrival_seq, 2u);

  // The search: the same text emits nothing, another rebuilds once.
  QSignalSpy search(list.get(), &TessarinChatList::searchTextChanged);
  QSignalSpy active(list.get(), &TessarinChatList::activeChatsChanged);
  list->set_search_text("");
  EXPECT_EQ(search.count() + active.count(), 0);
  list->set_search_text("  BOB ");
  EXPECT_EQ(search.count(), 1);
  EXPECT_EQ(active.count(), 1);
  EXPECT_EQ(shown_ids(list->activeChats()), (std::vector<std::string>{"bob@example.org"}));
}

TEST_F(ChatListTest, ChatCommandsGoStraightToTheCommandLayer) {
  EXPECT_FALSE(list->setNotificationSetting("ann@example.org", 3));
  EXPECT_FALSE(list->togglePinned("not a jid"));
  EXPECT_TRUE(list->setNotificationSetting("ann@example.org", 2));
  EXPECT_TRUE(list->togglePinned("ann@example.org"));
  EXPECT_TRUE(list->markChatRead("ann@example.org"));
  EXPECT_TRUE(list->markAllChatsRead());
  EXPECT_TRUE(list->markChannelRead("any text"));
  std::vector<std::string> expected{
      "SetNotificationSettingRequested ann@example.org 2", "TogglePinnedRequested ann@example.org",
      "MarkChatRead ann@example.org", "MarkAllChatsRead", "MarkChannelRead any text"};
  ASSERT_TRUE(pump_until([&] { return world->answers->commands_seen().size() == 5; }));
  EXPECT_EQ(world->answers->commands_seen(), expected);

  TessarinChatList unconnected;
  EXPECT_FALSE(unconnected.markAllChatsRead());
  EXPECT_FALSE(unconnected.loadChatListSnapshot());
}

}  // namespace chat_list_test
}  // namespace
}  // namespace tessarin_test::bridge
