/*
 * Checks the channel commands through ConversationHarness: rows are inserted with SQL, messages go
 * to the actor, and answers, bus events and session traffic are compared. Commands with an answer
 * are sent with `send`; those without one are posted, and the tests then look at their effects.
 * Rows carry an account, and the tests that store items use different accounts, so their queries
 * do not meet each other's data.
 */
#include "tessarin_app/commands/channels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "tessarin_app/commands/conversation_test_support.hpp"
#include "tessarin_core/channel.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace {
namespace channels_test {

namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;
using tessarin_app::commands::ChannelItemsResult;
using tessarin_app::commands::test_support::ConversationHarness;
using tessarin_core::channel::ChannelAddress;
using tessarin_core::controller::SimpleResponse;
using tessarin_session::actor::test_support::exec;

// store_items and channel_uri share these two parts, so the stored rows belong to the channel that
// the requests name.
const std::string kNode = "news";
const std::string kService = "pubsub.x";
std::string channel_uri() {
  return ChannelAddress::make(kService, kNode).to_uri();
}

// Stores items of the test channel in this order: (id, time).
void store_items(const std::string& account,
                 const std::vector<std::pair<std::string, int>>& items) {
  // Rows are inserted one by one, so the list order decides which of two equal times counts as
  // stored later. `read` is not set here and takes the table's default.
  for (const auto& [id, ts] : items) {
    exec(
        "INSERT INTO channel_items (account, service_jid, node, item_id, published_ts, title) "
        "VALUES ('" +
        account + "', '" + kService + "', '" + kNode + "', '" + id + "', " + std::to_string(ts) +
        ", 'title " + id + "')");
  }
}

// Keeps the order of the page, since the tests compare order as well as content.
std::vector<std::string> ids_of(const ChannelItemsResult& page) {
  std::vector<std::string> ids;
  for (const auto& item : page.items) ids.push_back(item.item_id);
  return ids;
}

// ---- Items and read state ----

TEST(ChannelItems, PagesGoOnAfterTheLastRowShownAlsoWithinOneTime) {
  // One data set and the sizes of the non-empty pages expected at 30 items a page. With
  // `delete_cursor` the last row shown is removed before the next request, which leaves only its
  // time to go by.
  struct PagingCase {
    const char* name;
    std::vector<std::pair<std::string, int>> items;  // in storage order
    bool delete_cursor;
    std::vector<std::size_t> page_sizes;
  };
  // In `spanning` the first page takes the ten items at 900 and then mid29 to mid10. The second
  // has to resume inside time 500 with mid9 to mid0 and go on to the five old ones, which makes
  // 15.
  std::vector<std::pair<std::string, int>> distinct, one_time, spanning;
  for (int i = 0; i < 45; ++i) distinct.push_back({"d" + std::to_string(i), 1000 + i});
  for (int i = 0; i < 5; ++i) one_time.push_back({"old" + std::to_string(i), 100 + i});
  for (int i = 0; i < 30; ++i) one_time.push_back({"same" + std::to_string(i), 500});
  for (int i = 0; i < 5; ++i) spanning.push_back({"old" + std::to_string(i), 100 + i});
  for (int i = 0; i < 30; ++i) spanning.push_back({"mid" + std::to_string(i), 500});
  for (int i = 0; i < 10; ++i) spanning.push_back({"new" + std::to_string(i), 900});
  const PagingCase cases[] = {
      {"45 of distinct times", distinct, false, {30, 15}},
      {"30 of one time and 5 older", one_time, false, {30, 5}},
      {"30 of one time and 5 older, cursor deleted", one_time, true, {30, 5}},
      {"a time spanning the page end", spanning, false, {30, 15}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases get the accounts paging1@x to paging4@x, so rows of an earlier case cannot enter a
    // later page.
    const std::string account = "paging" + std::to_string(++n) + "@x";
    ConversationHarness harness(account);
    store_items(account, c.items);
    std::vector<std::string> shown;
    // Both start unset, which asks for the newest page.
    std::optional<std::int64_t> before_ts;
    std::optional<std::string> before_id;
    std::vector<std::size_t> sizes;
    for (;;) {
      const auto page = harness
                            .send(messages::RequestChannelItems{.channel_id = channel_uri(),
                                                                .before_ts = before_ts,
                                                                .limit = 30,
                                                                .before_item_id = before_id})
                            .value();
      if (page.items.empty()) break;
      sizes.push_back(page.items.size());
      // Neighbours are compared from index 1 on; equal times are allowed within a page.
      for (std::size_t i = 1; i < page.items.size(); ++i) {
        EXPECT_GE(page.items[i - 1].published_ts, page.items[i].published_ts);
      }
      for (auto& id : ids_of(page)) shown.push_back(id);
      // The last row of this page becomes the cursor, as time and id together.
      before_ts = page.items.back().published_ts;
      before_id = page.items.back().item_id;
      // The cursor is noted before its row goes. No item is lost in this case, because the first
      // page holds all 30 items at 500 and the next one needs only times below 500.
      if (c.delete_cursor) {
        exec("DELETE FROM channel_items WHERE account = '" + account + "' AND item_id = '" +
             *before_id + "'");
      }
      // A page below the limit is the last, so no further request is needed.
      if (page.items.size() < 30) break;
    }
    EXPECT_EQ(sizes, c.page_sizes);
    // The total alone could hide one item shown twice and another left out; the count of distinct
    // ids rules that out.
    EXPECT_EQ(shown.size(), c.items.size());
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), c.items.size());
  }
}

TEST(ChannelItems, EqualTimesComeNewestInsertionFirstAndAPageWithoutIdIsByTimeAlone) {
  ConversationHarness harness("order@x");
  // b and c share the time 20 and c is stored later, so c has to come first.
  store_items("order@x", {{"a", 10}, {"b", 20}, {"c", 20}, {"d", 30}});
  EXPECT_EQ(
      ids_of(harness.send(messages::RequestChannelItems{.channel_id = channel_uri(), .limit = 10})
                 .value()),
      (std::vector<std::string>{"d", "c", "b", "a"}));
  // A time without an id is a strict bound, so 20 drops both b and c.
  EXPECT_EQ(ids_of(harness
                       .send(messages::RequestChannelItems{
                           .channel_id = channel_uri(), .before_ts = 20, .limit = 10})
                       .value()),
            (std::vector<std::string>{"a"}));
  // With c as the cursor b is still due: it has the same time but was stored earlier.
  EXPECT_EQ(
      ids_of(
          harness
              .send(messages::RequestChannelItems{
                  .channel_id = channel_uri(), .before_ts = 20, .limit = 10, .before_item_id = "c"})
              .value()),
      (std::vector<std::string>{"b", "a"}));
  // A single item is found by its id; an unknown id gives a successful answer that holds no item.
  const auto item = harness.send(messages::RequestChannelItem{channel_uri(), "b"}).value().item;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "title b");
  EXPECT_EQ(item->published_ts, 20);
  EXPECT_FALSE(harness.send(messages::RequestChannelItem{channel_uri(), "zz"}).value().item);
}

TEST(ChannelItems, TextsThatAreNoChannelUriGetEmptyAnswersAndChangeNothing) {
  ConversationHarness harness("nouri@x");
  // With a session present, a request that got through by mistake would appear in the script.
  harness.with_stand_in();
  store_items("nouri@x", {{"a", 10}});
  for (const char* text : {"nouri@x", "", "https://pubsub.x/news"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(harness.send(messages::RequestChannelItems{.channel_id = text, .limit = 30}).value(),
              ChannelItemsResult{});
    EXPECT_FALSE(harness.send(messages::RequestChannelItem{text, "a"}).value().item);
    EXPECT_EQ(harness.send(messages::UnfollowChannelRequested{text}).value(),
              SimpleResponse::failure("Not a channel address"));
    // These two have no answer, so their lack of effect is checked after the loop.
    harness.post(messages::RefreshChannelRequested{text});
    harness.post(messages::MarkChannelRead{text});
  }
  // A valid refresh shows that the way to the session works. As it is the only message received,
  // neither the refreshes nor the unfollow requests of the loop were sent on.
  harness.post(messages::RefreshChannelRequested{channel_uri()});
  ASSERT_TRUE(harness.script().wait_for("RefreshChannel " + channel_uri()));
  EXPECT_EQ(harness.script().received(),
            (std::vector<std::string>{"RefreshChannel " + channel_uri()}));
  // The stored item is still unread, so MarkChannelRead with those texts wrote nothing.
  EXPECT_EQ(tessarin_session::actor::test_support::query_int(
                "SELECT SUM(read) FROM channel_items WHERE account = 'nouri@x'"),
            0);
}

TEST(ChannelReadState, MarkingReadAnnouncesTheStoredChannelsFreshCount) {
  ConversationHarness harness("read@x");
  // The channel needs a row of its own, because an update is published only if the channel can be
  // loaded after the write.
  exec("INSERT INTO channels (account, service_jid, node, title) VALUES ('read@x', '" + kService +
       "', '" + kNode + "', 'News')");
  store_items("read@x", {{"a", 10}, {"b", 20}, {"c", 30}});
  base::log::ScopedLogCapture logs;
  // Marking runs in spawned tasks, so the test waits for each event before the next post;
  // otherwise the counts could arrive in a different order.
  auto wait_for_updates = [&](std::size_t n) {
    EXPECT_TRUE(rt::test_support::eventually(
        [&] { return harness.events().of<events::ChannelUpdated>().size() == n; }));
  };
  harness.post(messages::MarkChannelItemRead{channel_uri(), "b"});
  wait_for_updates(1);
  harness.post(messages::MarkChannelItemRead{channel_uri(), "b"});
  wait_for_updates(2);
  harness.post(messages::MarkChannelItemRead{channel_uri(), "unknown"});
  wait_for_updates(3);
  harness.post(messages::MarkChannelRead{channel_uri()});
  wait_for_updates(4);
  // A channel that is not stored: nothing to announce.
  harness.post(messages::MarkChannelRead{ChannelAddress::make(kService, "other").to_uri()});
  harness.post(
      messages::MarkChannelItemRead{ChannelAddress::make(kService, "other").to_uri(), "a"});
  // Six posts, four events: the two for the channel without a row publish nothing.
  harness.settle_bus();
  const auto updates = harness.events().of<events::ChannelUpdated>();
  ASSERT_EQ(updates.size(), 4u);
  std::vector<std::int64_t> counts;
  for (const auto& u : updates) counts.push_back(u.channel.unread_count);
  // Of three unread items, marking b leaves 2. Marking it again and naming an unknown item change
  // nothing, and marking the whole channel gives 0.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 2, 2, 0}));
  EXPECT_EQ(updates[0].channel.title, "News");
  EXPECT_EQ(updates[0].photo, "");
  EXPECT_EQ(harness.send(messages::RequestChannelItems{.channel_id = channel_uri(), .limit = 30})
                .value()
                .unread_count,
            0);
  // Writes that match no row count as successes, so no warning is logged for the unknown item or
  // channel.
  EXPECT_FALSE(logs.any_from("tessarin_app::commands::handlers_chat"));
}

// ---- Followed channels and the session's channel requests ----

TEST(ChannelList, ChannelsAreNamedByTheContactTheirTitleOrTheirNode) {
  ConversationHarness harness("snap@x");
  exec("INSERT INTO roster (account, jid, name) VALUES ('snap@x', 'carol@x', 'Carol')");
  // The blog has both a contact and a stored title, which shows that the contact's name wins. The
  // community has neither, so its name falls back to the node.
  exec(
      "INSERT INTO channels (account, service_jid, node, title, subscription) VALUES "
      "('snap@x', 'carol@x', 'urn:xmpp:microblog:0', 'Stored title', 'subscribed'), "
      "('snap@x', 'pubsub.x', 'untitled', '', 'none')");
  store_items("snap@x", {});
  const auto channels = harness.send(messages::RequestChannels{}).value().channels;
  ASSERT_EQ(channels.size(), 2u);
  const auto& community = channels[0];
  const auto& blog = channels[1];
  EXPECT_EQ(community.name, "untitled");
  EXPECT_EQ(community.subtitle, "#untitled · pubsub.x");
  EXPECT_EQ(community.channel_id, ChannelAddress::make("pubsub.x", "untitled").to_uri());
  EXPECT_FALSE(community.is_blog);
  EXPECT_EQ(blog.name, "Carol");
  EXPECT_EQ(blog.subtitle, "Blog · carol@x");
  EXPECT_TRUE(blog.is_blog);
  EXPECT_EQ(blog.subscription, tessarin_core::enums::ChannelSubscription::Subscribed);

  // An empty account is answered with an empty list before the database is opened.
  ConversationHarness nobody("");
  EXPECT_TRUE(nobody.send(messages::RequestChannels{}).value().channels.empty());
}

TEST(ChannelList, SessionRequestsTakeTheNoSessionPathTheAnswerOrTheDeliveryFailure) {
  const std::string uri = channel_uri();
  // "none" has no session link, "answering" has one that replies, and "stopped" has a link whose
  // receiver no longer takes messages.
  for (const char* step : {"none", "answering", "stopped"}) {
    SCOPED_TRACE(step);
    const std::string which = step;
    ConversationHarness harness("forward@x");
    // The answers are set in all three steps, so in "none" and "stopped" a reply that came through
    // anyway would differ from the expected failure.
    harness.answers().browse = {.service = kService, .message = "", .success = true};
    harness.answers().node_avatar = {.channel_id = uri, .photo = "file:///a.png"};
    harness.answers().has_blog = true;
    harness.answers().follow = {.channel_id = uri, .title = "News", .success = true};
    // A failure with its own text can be told apart from "Not connected" and from the empty
    // message of a failed delivery.
    harness.answers().simple = SimpleResponse::failure("server said no");
    if (which != "none") harness.with_stand_in();
    if (which == "stopped") harness.stop_stand_in();

    const auto browse = harness.send(messages::RequestChannelBrowse{kService}).value();
    const auto avatar = harness.send(messages::RequestChannelNodeAvatar{kService, kNode}).value();
    const auto blog =
        harness.send(messages::RequestContactHasBlog{xmpp::BareJid::parse("carol@x").value()})
            .value();
    const auto follow = harness.send(messages::FollowChannelRequested{kService, kNode}).value();
    const auto unfollow = harness.send(messages::UnfollowChannelRequested{uri}).value();
    if (which == "answering") {
      EXPECT_EQ(browse, harness.answers().browse);
      EXPECT_EQ(avatar, harness.answers().node_avatar);
      EXPECT_TRUE(blog.has_blog);
      EXPECT_EQ(follow, harness.answers().follow);
      EXPECT_EQ(unfollow, SimpleResponse::failure("server said no"));
      continue;
    }
    // Browsing is the one request here that passes on the delivery error's text, so its message
    // differs between the two steps.
    const std::string failure = which == "none" ? "Not connected" : std::string(rt::kMailboxClosed);
    EXPECT_EQ(browse, models::ChannelBrowsePayload::failed(kService, failure));
    // The avatar and blog answers are the same for both failures; they give no reason.
    EXPECT_EQ(avatar, (models::ChannelNodeAvatarPayload{.channel_id = uri}));
    EXPECT_EQ(blog.jid.str(), "carol@x");
    EXPECT_FALSE(blog.has_blog);
    // Without a session the follow answer names channel and reason; after a failed delivery it is
    // a default payload.
    EXPECT_EQ(follow, which == "none" ? (models::FollowChannelPayload{.channel_id = uri,
                                                                      .message = "Not connected"})
                                      : models::FollowChannelPayload{});
    EXPECT_EQ(unfollow, SimpleResponse::failure(which == "none" ? "Not connected" : ""));
  }
}

}  // namespace channels_test
}  // namespace
