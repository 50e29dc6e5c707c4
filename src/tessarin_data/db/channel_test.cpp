/*
 * Runs the channel store, the row readers of channel servers and discovered channels, and the
 * subscription requests against an SQLite database. Rows go in through the store's own functions
 * or as raw SQL; the tests then wait for each store task and compare what it gives with values
 * worked out by hand from those rows. Changing an inserted value, or the order of inserts, can
 * therefore change what must be expected further down. The expectations count on tables that start
 * empty.
 */
#include "tessarin_data/db/channel.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "tessarin_data/db/channel_server.hpp"
#include "tessarin_data/db/discovered_channel.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "tessarin_data/db/subscriptions.hpp"

namespace tessarin_data::db::channel {
namespace {
namespace channel_test {

using tessarin_core::enums::ChannelSubscription;

// The microblog node makes this address equal to Blog{"ann@x"}, the form expected back from stored
// rows below.
const ChannelAddress kBlog = ChannelAddress::make("ann@x", "urn:xmpp:microblog:0");
const ChannelAddress kNews = ChannelAddress::make("pubsub.x", "news");

class ChannelStoreTest : public test_support::DatabaseTest {
 protected:
  // Inserts one item for me@x. The values are joined into the SQL text, so one with a single quote
  // would break the statement. The order of calls matters: of items with equal published times,
  // the last inserted counts as the newest.
  void item(const std::string& service, const std::string& node, const std::string& id,
            std::int64_t published, int read, const std::string& title) {
    exec(
        "INSERT INTO channel_items (account, service_jid, node, item_id, published_ts, read,"
        " title) VALUES ('me@x', '" +
        service + "', '" + node + "', '" + id + "', " + std::to_string(published) + ", " +
        std::to_string(read) + ", '" + title + "')");
  }
};

TEST_F(ChannelStoreTest, ChannelsCountTheirItemsAndListByTitle) {
  ASSERT_TRUE(block(add_channel(pool(), "me@x", kNews, "News", 10)));
  // Following again succeeds but changes nothing: the title stays "News" and followed_at stays 10,
  // as the comparison below requires.
  ASSERT_TRUE(block(add_channel(pool(), "me@x", kNews, "Renamed", 20)));
  ASSERT_TRUE(block(add_channel(pool(), "me@x", kBlog, "", 30)));
  // Shares the title "News" with kNews, so only the node can order the two: "a" before "news".
  ASSERT_TRUE(
      block(add_channel(pool(), "me@x", ChannelAddress::make("pubsub.x", "a"), "News", 40)));
  // The lower-case title tells byte order from alphabetical order: "a" (97) sorts after "N" (78),
  // so "apple" comes last, though a case-blind sort would put it before "News".
  ASSERT_TRUE(
      block(add_channel(pool(), "me@x", ChannelAddress::make("pubsub.x", "low"), "apple", 50)));
  exec("UPDATE channels SET subscription = 'subscribed' WHERE node = 'news'");
  // Items 1 and 3 are unread, which gives a count of 2. Items 2 and 3 tie at 200, and the later
  // insert supplies the newest title.
  item("pubsub.x", "news", "1", 100, 0, "first");
  item("pubsub.x", "news", "2", 200, 1, "older tie");
  item("pubsub.x", "news", "3", 200, 0, "newer tie");
  // Same service but another node: if items were matched by service alone, the newest time would
  // become 900 and the unread count 3.
  item("pubsub.x", "other", "4", 900, 0, "elsewhere");

  auto news = block(load_channel(pool(), "me@x", kNews)).value();
  ASSERT_TRUE(news.has_value());
  // Fields not named here, such as description and meta_fetched_ts, keep their defaults and are
  // compared too.
  EXPECT_EQ(*news, (Channel{.address = kNews,
                            .title = "News",
                            .subscription = ChannelSubscription::Subscribed,
                            .unread_count = 2,
                            .last_item_ts = 200,
                            .last_item_title = "newer tie",
                            .followed_at = 10}));
  auto blog = block(load_channel(pool(), "me@x", kBlog)).value();
  ASSERT_TRUE(blog.has_value());
  EXPECT_EQ(blog->address, ChannelAddress{ChannelAddress::Blog{"ann@x"}});
  EXPECT_EQ(std::tie(blog->unread_count, blog->last_item_ts, blog->last_item_title),
            std::tuple(0, 0, ""));
  // Reads the table directly to pin the stored form: a blog's row holds the owner's JID as service
  // and the full microblog node.
  EXPECT_EQ(query_text("SELECT node FROM channels WHERE service_jid = 'ann@x'"),
            "urn:xmpp:microblog:0");
  auto channels = block(load_channels(pool(), "me@x"));
  ASSERT_TRUE(channels.has_value()) << channels.error().to_string();
  std::vector<std::string> order;
  for (const Channel& c : *channels) {
    order.push_back(c.address.display_name());
  }
  // The blog leads because its title is empty; then come the two "News" channels by node, then
  // "apple".
  EXPECT_EQ(order, (std::vector<std::string>{"ann", "a", "news", "low"}));

  // Reading clears only the count; the newest item's time and title must stay as they were.
  ASSERT_TRUE(block(mark_read(pool(), "me@x", kNews)));
  news = block(load_channel(pool(), "me@x", kNews)).value();
  EXPECT_EQ(std::tie(news->unread_count, news->last_item_ts, news->last_item_title),
            std::tuple(0, 200, "newer tie"));

  // Stored before the removal so that the last check can show that the avatar row outlives its
  // channel.
  ASSERT_TRUE(block(set_channel_avatar(pool(), "me@x", kNews, "", 5)));
  ASSERT_TRUE(block(remove_channel(pool(), "me@x", kNews)));
  // Removing a channel that is no longer followed is a success, not an error.
  ASSERT_TRUE(block(remove_channel(pool(), "me@x", kNews)));
  EXPECT_EQ(block(load_channel(pool(), "me@x", kNews)).value(), std::nullopt);
  EXPECT_EQ(query_text("SELECT count(*) FROM channel_items WHERE node = 'news'"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM channel_items WHERE node = 'other'"), "1");
  // An empty hash with a fetch time differs from no row: it records that the avatar was fetched at
  // 5 and there was none.
  EXPECT_EQ(block(load_channel_avatar(pool(), "me@x", kNews)).value(),
            std::pair(std::string(), std::int64_t{5}));
}

// The trigger makes the deletion of the channel row fail, so the whole transaction has to be
// undone. The unread count of 1 proves that the item survived as well, since the count is taken
// from the stored items at each load.
TEST_F(ChannelStoreTest, AFailedRemovalKeepsChannelAndItems) {
  ASSERT_TRUE(block(add_channel(pool(), "me@x", kNews, "News", 10)));
  item("pubsub.x", "news", "1", 100, 0, "first");
  exec(
      "CREATE TRIGGER refuse_channel BEFORE DELETE ON channels BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  EXPECT_FALSE(block(remove_channel(pool(), "me@x", kNews)).has_value());
  EXPECT_EQ(block(load_channel(pool(), "me@x", kNews)).value()->unread_count, 1);
}

// The two images have different hashes, so the hash found in a URL shows which way it was looked
// up: "ab12" through the channel's own avatar row, "cd34" through the avatar of the blog's owner.
// kBlog gets no channel avatar row at all.
TEST_F(ChannelStoreTest, AvatarUrlsComeFromTheOwnerOrTheChannelsImage) {
  exec(
      "INSERT INTO avatars (hash, mime, data) VALUES ('ab12', 'image/png', x'89504e47'),"
      " ('cd34', 'image/png', x'89504e4701');"
      "INSERT INTO entity_avatar (account, jid, hash) VALUES ('me@x', 'ann@x', 'cd34')");
  const ChannelAddress empty_hash = ChannelAddress::make("pubsub.x", "empty");
  const ChannelAddress missing = ChannelAddress::make("pubsub.x", "missing");
  ASSERT_TRUE(block(set_channel_avatar(pool(), "me@x", kNews, "ab12", 5)));
  ASSERT_TRUE(block(set_channel_avatar(pool(), "me@x", empty_hash, "", 5)));
  ASSERT_TRUE(block(set_channel_avatar(pool(), "me@x", missing, "ffff", 5)));
  const std::string news = block(channel_avatar_url(pool(), "me@x", kNews)).value();
  EXPECT_TRUE(news.starts_with("file://") && news.find("ab12") != std::string::npos) << news;
  const std::string blog = block(channel_avatar_url(pool(), "me@x", kBlog)).value();
  EXPECT_TRUE(blog.find("cd34") != std::string::npos) << blog;
  // Three ways to have no avatar, all giving empty text without an error: a row with an empty
  // hash, a hash whose image is not stored, and no row.
  for (const ChannelAddress& none : {empty_hash, missing, ChannelAddress::make("pubsub.x", "x")}) {
    EXPECT_EQ(block(channel_avatar_url(pool(), "me@x", none)).value(), "") << none.debug_string();
  }
}

TEST_F(ChannelStoreTest, RowReadersKeepTheListingsOrder) {
  exec(
      "INSERT INTO channel_servers (account, jid, name) VALUES ('me@x', 'b.x', ''),"
      " ('me@x', 'a.x', 'A');"
      "INSERT INTO discovered_channels (account, service, node, title, discovered_at, node_kind)"
      " VALUES ('me@x', 'ann@x', 'urn:xmpp:microblog:0', 'Blog', 1, NULL),"
      " ('me@x', 'pubsub.x', 'news', '', 2, 'feed')");
  // The read flag is 3 rather than 1, to check that a value other than 0 and 1 also reads as true.
  item("pubsub.x", "news", "i1", 100, 3, "T");
  // Prepares the statement on the pool's connection and passes it on unstepped, as the readers
  // step through the rows themselves. The return type is spelled out to wrap whatever the reader
  // gives in a Result. Capturing by reference is sound because block waits for the task before the
  // captured values go away.
  auto read = [&](const std::string& text, auto reader) {
    return block(
        pool().run([&](SQLite::Database& db)
                       -> base::Result<decltype(reader(std::declval<SQLite::Statement&>()))> {
          SQLite::Statement rows(db, text);
          return reader(rows);
        }));
  };
  // The rows were inserted as b.x, a.x, so the expected order comes from the query and the reader
  // must keep it.
  EXPECT_EQ(read("SELECT jid, name FROM channel_servers ORDER BY jid",
                 channel_server::read_channel_servers)
                .value(),
            (std::vector<channel_server::ChannelServer>{{"a.x", "A"}, {"b.x", ""}}));
  EXPECT_EQ(read("SELECT service, node, title FROM discovered_channels ORDER BY discovered_at",
                 discovered_channel::read_discovered_channels)
                .value(),
            (std::vector<discovered_channel::DiscoveredChannel>{
                {ChannelAddress{ChannelAddress::Blog{"ann@x"}}, "Blog"}, {kNews, ""}}));
  // Only the blog was inserted with a NULL node_kind; the "feed" row is filtered out by the query.
  EXPECT_EQ(read("SELECT service, node FROM discovered_channels WHERE node_kind IS NULL",
                 discovered_channel::read_unchecked_channels)
                .value(),
            (std::vector<ChannelAddress>{kBlog}));
  // Selecting every column also brings in some that ChannelItem lacks, such as account, and the
  // reader has to cope with them.
  auto items = read("SELECT * FROM channel_items", read_channel_items).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::tie(items[0].item_id, items[0].published_ts, items[0].read, items[0].title),
            std::tuple("i1", 100, true, "T"));
}

// Deleting a request that was never made succeeds too. The other account's request, though the
// newest at 9, must not appear, and a NULL nick is read as none.
TEST_F(ChannelStoreTest, SubscriptionRequestsReadNewestFirst) {
  namespace subscriptions = tessarin_data::db::subscriptions;
  exec(
      "INSERT INTO subscription_requests (account, jid, nick, received_at) VALUES"
      " ('me@x', 'old@x', 'Old', 1), ('me@x', 'new@x', NULL, 5), ('me@x', 'mid@x', '', 3),"
      " ('you@x', 'other@x', NULL, 9)");
  ASSERT_TRUE(block(subscriptions::delete_request(pool(), "me@x", "mid@x")));
  ASSERT_TRUE(block(subscriptions::delete_request(pool(), "me@x", "never@x")));
  EXPECT_EQ(block(subscriptions::load_requests(pool(), "me@x")).value(),
            (std::vector<subscriptions::SubscriptionRequest>{{"new@x", std::nullopt, 5},
                                                             {"old@x", "Old", 1}}));
}

TEST_F(ChannelStoreTest, RepeatedSubscriptionRequestsKeepTheKnownNick) {
  namespace subscriptions = tessarin_data::db::subscriptions;
  // Gives true when the account had no request from this JID, and false when it updated one.
  auto upsert = [&](std::string account, std::string jid, std::optional<std::string> nick,
                    std::int64_t at) {
    return block(subscriptions::upsert_request(pool(), account, jid, nick, at)).value();
  };
  EXPECT_TRUE(upsert("me@x", "a@x", "Ann", 1));
  EXPECT_FALSE(upsert("me@x", "a@x", std::nullopt, 2));  // nick kept, time replaced
  EXPECT_TRUE(upsert("you@x", "a@x", std::nullopt, 3));  // another account's
  EXPECT_FALSE(upsert("you@x", "a@x", "A", 4));
  // The nick "Ann" comes from the first call and the time 2 from the second, which brought no
  // nick.
  EXPECT_EQ(block(subscriptions::load_requests(pool(), "me@x")).value(),
            (std::vector<subscriptions::SubscriptionRequest>{{"a@x", "Ann", 2}}));
  EXPECT_EQ(block(subscriptions::load_requests(pool(), "you@x")).value(),
            (std::vector<subscriptions::SubscriptionRequest>{{"a@x", "A", 4}}));
  ASSERT_TRUE(block(subscriptions::delete_request(pool(), "me@x", "a@x")));
  EXPECT_TRUE(upsert("me@x", "a@x", std::nullopt, 5));  // asks anew once answered
}

}  // namespace channel_test
}  // namespace
}  // namespace tessarin_data::db::channel
