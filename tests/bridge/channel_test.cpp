// The channel page's object against a stand-in that pages stored items by time and storage
// order, as the command layer does.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariant>

#include <memory>
#include <set>
#include <string>

#include "command_stand_in.hpp"
#include "tessarin/gui/channel.hpp"
#include "tessarin_core/channel.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::bridge {
namespace {
namespace channel_test {

using tessarin::gui::ChannelItemRow;
using tessarin::gui::TessarinChannel;
namespace events = tessarin_proto::events;
namespace channel_messages = tessarin_app::commands::messages;

// The update event further down parses this same text into an address, so it has to stay a valid
// channel URI.
constexpr const char* kNews = "xmpp:pubsub.example.org?pubsub;node=news";

// The title is derived from the id, so "fresh" gets "Tfresh", which the loadItem check relies on.
tessarin_app::commands::ChannelItemEntry item(const std::string& id, std::int64_t ts,
                                              bool read = false) {
  return {.published_ts = ts, .item_id = id, .title = "T" + id, .read = read};
}

// Sets the registry first and the channel id once the object reports ready, so the tests start
// with a connected object. The registry is passed as a plain pointer; the tests declare its owner
// before the channel, so it is destroyed later.
std::unique_ptr<TessarinChannel> connected_channel(tessarin::actor::ActorRegistry& registry) {
  auto channel = std::make_unique<TessarinChannel>();
  channel->setProperty("registry", QVariant::fromValue<QObject*>(&registry));
  EXPECT_TRUE(pump_until([&] { return channel->ready(); }));
  channel->setProperty("channelId", kNews);
  return channel;
}

// Reads the rows straight from the model behind items(). The cast is unchecked, so items() has to
// be a ChannelItemsModel.
const std::vector<ChannelItemRow>& rows_of(TessarinChannel& channel) {
  return static_cast<tessarin::gui::ChannelItemsModel*>(channel.items())->rows();
}

// The page border falls inside a group of equal times. Of the 36 items, 31 have time 500 and the
// first page takes 30, so one of them is left for the second page, together with the five old
// ones. A cursor made of the time alone would repeat the group or lose that item.
TEST(Channel, ItemsSharingTheCursorsTimeAreShownOnce) {
  StandInWorld world;
  for (int i = 0; i < 30; ++i)
    world.answers->channel_items.push_back(item("same" + std::to_string(i), 500));
  for (int i = 0; i < 5; ++i)
    world.answers->channel_items.push_back(item("old" + std::to_string(i), 100 + i));
  // Stored last but with the group's time, so storage order and time order disagree.
  world.answers->channel_items.push_back(item("same-late", 500));
  world.answers->channel_unread = 36;
  auto channel = connected_channel(*world.registry);
  QSignalSpy items_changed(channel.get(), &TessarinChannel::itemsChanged);

  ASSERT_TRUE(channel->load());
  EXPECT_FALSE(channel->load());  // a first page is still awaited
  ASSERT_TRUE(pump_until([&] { return rows_of(*channel).size() == 30; }));
  EXPECT_FALSE(channel->exhausted());
  EXPECT_EQ(channel->unreadCount(), 36);
  ASSERT_TRUE(channel->loadMore());
  ASSERT_TRUE(pump_until([&] { return channel->exhausted(); }));
  // 36 rows with 36 different ids mean that no item was repeated and none left out.
  std::set<QString> ids;
  for (const ChannelItemRow& row : rows_of(*channel)) ids.insert(row.itemId);
  EXPECT_EQ(rows_of(*channel).size(), 36u);
  EXPECT_EQ(ids.size(), 36u);
  // Rows run from newest to oldest, and old0 has the lowest time, 100.
  EXPECT_EQ(rows_of(*channel).back().itemId, "old0");
  EXPECT_FALSE(channel->loadMore());
  // One signal for each of the two pages; the refused calls add none.
  EXPECT_EQ(items_changed.count(), 2);

  // Read marks: a known unread row lowers the count; a read or unknown one changes nothing.
  EXPECT_TRUE(channel->markItemRead("old3"));
  EXPECT_EQ(channel->unreadCount(), 35);
  EXPECT_FALSE(channel->channelItem("old3").value<ChannelItemRow>().unread);
  // The return value does not tell whether anything changed: marking a read row again, or an
  // unknown id, also returns true.
  EXPECT_TRUE(channel->markItemRead("old3"));
  EXPECT_TRUE(channel->markItemRead("missing"));
  EXPECT_EQ(channel->unreadCount(), 35);
  EXPECT_FALSE(channel->channelItem("missing").isValid());
  EXPECT_TRUE(channel->markRead());
  EXPECT_EQ(channel->unreadCount(), 0);

  // An update of this channel reloads the first page in place of the list.
  world.answers->channel_items = {item("fresh", 900)};
  events::AppEvent update{events::ChannelUpdated{
      .channel = {.address = *tessarin_core::channel::ChannelAddress::parse_uri(kNews)}}};
  actors()->event_bus.do_send(events::PublishEventQueued::from(std::move(update)));
  // The old 36 rows must be gone, not merged with the new one.
  ASSERT_TRUE(pump_until([&] { return rows_of(*channel).size() == 1; }));
  EXPECT_EQ(rows_of(*channel).front().itemId, "fresh");
  EXPECT_TRUE(channel->exhausted());

  QSignalSpy loaded(channel.get(), &TessarinChannel::itemLoaded);
  EXPECT_TRUE(channel->loadItem("fresh"));
  ASSERT_TRUE(pump_until([&] { return loaded.count() == 1; }));
  EXPECT_EQ(loaded.at(0).at(0).toMap().value("title").toString(), "Tfresh");
}

TEST(Channel, EmptyPagesRefreshesAndUnfollowing) {
  StandInWorld world;
  auto channel = connected_channel(*world.registry);
  QSignalSpy items_changed(channel.get(), &TessarinChannel::itemsChanged);
  QSignalSpy exhausted(channel.get(), &TessarinChannel::exhaustedChanged);
  ASSERT_TRUE(channel->load());
  // An empty first page emits no itemsChanged, so its arrival is awaited through exhaustedChanged.
  ASSERT_TRUE(pump_until([&] { return exhausted.count() == 1; }));
  EXPECT_TRUE(channel->exhausted());
  EXPECT_EQ(items_changed.count(), 0);
  EXPECT_FALSE(channel->loadMore());

  QSignalSpy unfollowed(channel.get(), &TessarinChannel::unfollowed);
  EXPECT_TRUE(channel->refresh());
  // Nothing has pumped the event loop since refresh(), so the flag was set by the call itself.
  EXPECT_TRUE(channel->refreshing());
  EXPECT_TRUE(channel->unfollow());
  // Both requests are under way together, so the wait covers both outcomes and assumes no order
  // between them.
  ASSERT_TRUE(pump_until([&] { return !channel->refreshing() && unfollowed.count() == 1; }));

  // Nothing sent (no channel): the first-page flag is withdrawn.
  TessarinChannel unconnected;
  EXPECT_FALSE(unconnected.load());
  channel->setProperty("channelId", "");
  EXPECT_FALSE(channel->load());
  channel->setProperty("channelId", kNews);
  // This would return false if the refused load had left a first page marked as awaited, as the
  // second load() in the test above shows.
  EXPECT_TRUE(channel->load());
}

TEST(Channel, ARefreshNobodyAnswersEnds) {
  StandInWorld world;
  auto bundle = std::make_shared<tessarin_app::actor::Actors>(*world.bundle);
  bundle->links.set<channel_messages::RefreshChannelRequested>(std::nullopt);
  auto registry = tessarin::actor::ActorRegistry::from_actors(
      bundle, tessarin_test::bridge::registry().gui_executor());
  auto channel = connected_channel(*registry);
  QSignalSpy refreshing(channel.get(), &TessarinChannel::refreshingChanged);
  EXPECT_TRUE(channel->refresh());
  // The flag changes twice: on with refresh(), and off again once the request is found to have no
  // handler.
  ASSERT_TRUE(pump_until([&] { return refreshing.count() == 2; }));
  EXPECT_FALSE(channel->refreshing());
  // The whole line is compared and the whole process log is counted, so another test in this
  // process that causes the same warning would break the count of 1.
  EXPECT_EQ(
      log_count(
          "WARN tessarin::gui::channel RefreshChannelRequested not answered: no command handler"),
      1u);
}

}  // namespace channel_test
}  // namespace
}  // namespace tessarin_test::bridge
