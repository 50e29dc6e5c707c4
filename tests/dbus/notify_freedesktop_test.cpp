// Desktop notifications against a stand-in notification service on a private bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "notification_service.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/notify.hpp"
#include "tessarin_data/notify/freedesktop.hpp"

namespace {

using base::log::Level;
using tessarin_data::dbus::Value;
using tessarin_data::notify::NotificationCard;
using tessarin_test::dbus::NotificationServiceTest;
namespace freedesktop = tessarin_data::notify::freedesktop;
namespace notify = tessarin_data::notify;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::XmppChat;
using tessarin_core::models::XmppMessage;

using Row = std::pair<std::string, std::string>;  // chat id, message id

// Posts cards to the fake service and checks the calls it received together with the rows left in
// the records. A managed post looks up the chat's latest id, sends it as the one to replace,
// registers the id that comes back and closes whatever that displaced. Clearing looks up ids,
// closes each and deletes its row. MemoryRecords stands in for the database table and can be made
// to fail; one test uses the real database. The fake numbers new notifications upwards from 1
// unless told otherwise, so the expected ids follow from the order of the posts.
constexpr std::string_view kIcon = "/usr/share/icons/hicolor/128x128/apps/vuzedid-tessarin.png";
// Common start of the expected routes; tests append "/chats", or "/chat/" and the percent-encoded
// chat id.
constexpr std::string_view kRoutes = "tessarin://notifications.tessarin.quarrystone";

// The table's rules in memory, rows in id order.
class MemoryRecords : public freedesktop::NotificationRecords {
 public:
  using Ids = freedesktop::NotificationIds;

  // The map runs in ascending id order and the last match wins, so rows 3 and 5 of one chat give
  // 5. A chat without a row gives a successful empty optional, not an error.
  rt::Task<base::Result<std::optional<std::uint32_t>>> latest_id(std::string chat_id) override {
    if (broken) co_return base::fail("database is locked");
    std::optional<std::uint32_t> latest;
    for (const auto& [id, row] : rows) {
      if (row.first == chat_id) latest = id;
    }
    co_return latest;
  }
  // Leaves one row for the chat and one for the id, and returns the other ids that had to go. With
  // rows 3 and 5 for chat a and 7 for b, registering 5 for a removes 3 and 5, returns {3} and
  // stores 5 anew.
  rt::Task<base::Result<Ids>> register_id(std::string chat_id, std::uint32_t new_id,
                                          std::string message_id) override {
    if (refuse_register) co_return base::fail("constraint failed");
    Ids displaced;
    std::erase_if(rows, [&](const auto& row) {
      const bool hit = row.second.first == chat_id || row.first == new_id;
      // The new id belongs to the notification just shown, so it must not be reported as
      // displaced, or the caller would close it.
      if (hit && row.first != new_id) displaced.push_back(row.first);
      return hit;
    });
    // Has to follow the erase, which would otherwise remove the new row as well.
    rows[new_id] = {chat_id, message_id};
    co_return displaced;
  }
  rt::Task<base::Result<Ids>> ids_for_chat(std::string chat_id) override {
    co_return select([&](const auto& row) { return row.first == chat_id; });
  }
  rt::Task<base::Result<Ids>> ids_for_messages(std::string chat_id,
                                               std::vector<std::string> message_ids) override {
    // Message ids are matched within the chat, as two chats may both have an "m1".
    co_return select([&](const auto& row) {
      return row.first == chat_id &&
             std::ranges::find(message_ids, row.second) != message_ids.end();
    });
  }
  rt::Task<base::Result<Ids>> all_ids() override {
    co_return select([](const auto&) { return true; });
  }
  // Deleting an id that has no row succeeds and changes nothing.
  rt::Task<base::Result<void>> delete_id(std::uint32_t id) override {
    rows.erase(id);
    co_return base::ok();
  }

  Ids ids() const {
    Ids out;
    for (const auto& [id, row] : rows) out.push_back(id);
    return out;
  }

  std::map<std::uint32_t, Row> rows;
  // Makes the lookups fail, while register_id and delete_id do not look at it. The separate
  // refuse_register lets a post get past its lookup and fail at the last step.
  bool broken = false;
  bool refuse_register = false;

 private:
  template <class Pred>
  base::Result<Ids> select(Pred pred) const {
    if (broken) return base::fail("database is locked");
    Ids out;
    for (const auto& [id, row] : rows) {
      if (pred(row)) out.push_back(id);
    }
    return out;
  }
};

// The tag carries the chat id that ends up in the records. The route is the same for each chat, so
// a row's chat id cannot have come from there.
NotificationCard chat_card(std::string chat_id, std::string message_id) {
  return NotificationCard{.summary = "Alice",
                          .body = "Hi",
                          .tag = "chat:" + chat_id,
                          .route = "tessarin://notifications.tessarin.quarrystone/chat/x",
                          .message_id = std::move(message_id)};
}

class Notifications : public NotificationServiceTest {
 protected:
  // Listed in the order of the calls; 0 stands for a new notification that replaces none.
  std::vector<std::uint32_t> replaced_ids() const {
    std::vector<std::uint32_t> out;
    for (const auto& c : fake_->notify_calls()) out.push_back(c.replaces_id);
    return out;
  }

  // Passes the in-memory records. The overload without them, used further down, goes to the
  // application's database.
  base::Result<void> post_managed(NotificationCard card) {
    return run(freedesktop::post_managed(std::move(card), records_));
  }

  MemoryRecords records_;
};

TEST_F(Notifications, ChatCardGetsNemoActionsAndQuickReply) {
  NotificationCard card = chat_card("alice@example.org", "m1");
  card.image = "/tmp/alice.png";
  // post_raw takes the id to replace from its caller and touches no records, so it needs no task
  // to run on the caller thread.
  auto id = freedesktop::post_raw(card, 0);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*id, 1u);

  ASSERT_EQ(fake_->notify_calls().size(), 1u);
  const auto call = fake_->notify_calls()[0];
  EXPECT_EQ(call.app_name, "Tessarin");
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.app_icon, kIcon);
  EXPECT_EQ(call.summary, "Alice");
  EXPECT_EQ(call.body, "Hi");
  EXPECT_EQ(call.expire_timeout, 0);
  // The list alternates between an action's key and its label, so these are three actions, the
  // first with an empty label.
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "", "reply", "Reply", "markAsRead",
                                                    "Mark as read"}));
  // The whole map is compared, so an additional hint fails the test as much as a missing one. The
  // message id goes into the reply action alone.
  const std::map<std::string, Value> hints = {
      {"image-path", Value("/tmp/alice.png")},
      {"category", Value("vuzedid-tessarin-message")},
      {"urgency", Value(std::uint8_t{2})},
      {"x-nemo-remote-action-default",
       Value(freedesktop::remote_action("openNotification", {{"route", card.route}}))},
      {"x-nemo-remote-action-reply",
       Value(freedesktop::remote_action("replyToNotification",
                                        {{"route", card.route}, {"messageId", "m1"}}))},
      {"x-nemo-remote-action-type-reply", Value("input")},
      {"x-nemo-remote-action-input-reply",
       Value::string_dict({{"label", Value("Message")}, {"editable", Value(true)}})},
      {"x-nemo-remote-action-markAsRead",
       Value(freedesktop::remote_action("markNotificationRead", {{"route", card.route}}))},
  };
  EXPECT_EQ(call.hints, hints);
}

TEST_F(Notifications, QuickActionsOnlyForChatCardsThatAllowThem) {
  struct Case {
    std::string tag;
    bool no_quick_actions;
    bool quick;
  };
  // The aggregate tag, the card's own flag and a tag without the "chat:" prefix each rule out
  // quick actions. An empty chat id after the prefix does not.
  const Case cases[] = {
      {"chat:__aggregate__", false, false},
      {"chat:bob@example.org", true, false},
      {"alert:attention", false, false},
      {"chat:", false, true},
  };
  for (const auto& c : cases) {
    NotificationCard card{.tag = c.tag, .route = "r", .no_quick_actions = c.no_quick_actions};
    ASSERT_TRUE(freedesktop::post_raw(card, 0).has_value()) << c.tag;
    const auto call = fake_->notify_calls().back();
    // Two strings are the default action alone; reply and mark-as-read add two each.
    EXPECT_EQ(call.actions.size(), c.quick ? 6u : 2u) << c.tag;
    // Four hints are common to all cards: image, category, urgency and the default action. Reply
    // adds three and mark-as-read one, which makes eight.
    EXPECT_EQ(call.hints.size(), c.quick ? 8u : 4u) << c.tag;
    // A card without an image of its own shows the application icon instead.
    EXPECT_EQ(call.hints.at("image-path"), Value(kIcon)) << c.tag;
    EXPECT_EQ(call.hints.at("x-nemo-remote-action-default"),
              Value(freedesktop::remote_action("openNotification", {{"route", "r"}})));
  }
}

TEST_F(Notifications, PostRawPassesOnBusErrors) {
  fake_->answer_notify_with_text(true);
  auto mismatch = freedesktop::post_raw(chat_card("a", "m"), 0);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "D-Bus argument type mismatch at position 0: expected 'u', found 's'");

  // The service goes before the bus, so the first failure is a missing service on a live bus and
  // the second a missing bus.
  fake_.reset();  // the service is gone
  EXPECT_FALSE(freedesktop::post_raw(chat_card("a", "m"), 0).has_value());
  bus_.reset();  // and so is the bus
  EXPECT_FALSE(freedesktop::post_raw(chat_card("a", "m"), 0).has_value());
}

TEST_F(Notifications, PostManagedKeepsOneNotificationPerChat) {
  ASSERT_TRUE(post_managed(chat_card("a", "m1")));
  ASSERT_TRUE(post_managed(chat_card("b", "m1")));
  // The service keeps the replaced id, so nothing is displaced.
  ASSERT_TRUE(post_managed(chat_card("a", "m2")));
  // The first post for each chat replaces nothing; the third finds id 1 recorded for chat a and
  // reuses it.
  EXPECT_EQ(replaced_ids(), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_TRUE(fake_->close_calls().empty());
  EXPECT_EQ(records_.rows.at(1), Row("a", "m2"));
  EXPECT_EQ(records_.ids(), (std::vector<std::uint32_t>{1, 2}));

  // The empty chat id is a chat like any other.
  ASSERT_TRUE(post_managed(chat_card("", "m3")));
  EXPECT_EQ(records_.rows.at(3).first, "");
}

TEST_F(Notifications, PostManagedClosesTheChatsOtherNotifications) {
  // Chat a starts with two rows, which a managed post has to bring down to one.
  records_.rows = {{3, {"a", "old"}}, {5, {"a", "older"}}, {7, {"b", "x"}}};
  fake_->refuse_close(3);
  ASSERT_TRUE(post_managed(chat_card("a", "new")));
  // The highest of the chat's ids is the one replaced, which leaves 3 to be closed.
  EXPECT_EQ(replaced_ids(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(fake_->close_calls(), std::vector<std::uint32_t>{3});
  // Row 3 is gone although its close was refused, because registering had already removed it. The
  // refusal is only logged, and the post still succeeds.
  EXPECT_EQ(records_.ids(), (std::vector<std::uint32_t>{5, 7}));
  EXPECT_TRUE(log_.contains(Level::Debug, "tessarin_data::notify::freedesktop",
                            "could not close displaced notification 3: close refused for 3"));
}

TEST_F(Notifications, PostManagedTakesOverAStaleRowWithTheNewId) {
  records_.rows = {{9, {"b", "x"}}};
  // The service hands out an id that is still recorded for another chat, so the old row has to
  // give way.
  fake_->set_next_id(9);
  ASSERT_TRUE(post_managed(chat_card("c", "m")));
  EXPECT_TRUE(fake_->close_calls().empty());  // 9 is the new notification
  EXPECT_EQ(records_.rows.at(9), Row("c", "m"));
  EXPECT_EQ(records_.rows.size(), 1u);
}

TEST_F(Notifications, PostManagedFailuresRecordNothing) {
  // The lookup comes before the post, so a failure there means that nothing is shown.
  records_.broken = true;
  EXPECT_FALSE(post_managed(chat_card("a", "m")));
  EXPECT_TRUE(fake_->notify_calls().empty());
  records_.broken = false;

  fake_->answer_notify_with_text(true);
  EXPECT_FALSE(post_managed(chat_card("a", "m")));
  // The reply held no usable id, so there was nothing to register.
  EXPECT_TRUE(records_.rows.empty());
  fake_->answer_notify_with_text(false);

  records_.refuse_register = true;
  auto refused = post_managed(chat_card("a", "m"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "constraint failed");
  // One call is from the post with the unusable reply and one from the refused registration. The
  // lookup failure before them made no call.
  EXPECT_EQ(fake_->notify_calls().size(), 2u);  // shown, but not recorded
  EXPECT_TRUE(records_.rows.empty());
}

TEST_F(Notifications, ClearingStopsAtTheFirstFailedClose) {
  records_.rows = {{1, {"a", "m1"}}, {2, {"a", "m2"}}, {3, {"a", "m3"}}, {4, {"b", "m1"}}};
  // The ids are closed in ascending order, so 1 succeeds, 2 is refused and 3 is never tried.
  fake_->refuse_close(2);
  auto cleared = run(freedesktop::clear_chat("a", records_));
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().to_string(), "close refused for 2");
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{1, 2}));
  // A row is deleted after its close succeeded. Row 2 therefore stays, and a later clear can find
  // it again.
  EXPECT_EQ(records_.ids(), (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST_F(Notifications, ClearingClosesTheChosenRows) {
  records_.rows = {{1, {"a", "m1"}}, {2, {"a", "m2"}}, {3, {"a", "m3"}}, {4, {"b", "m1"}}};
  // "m9" matches no row and is passed over, and row 4 stays although its message is also called
  // "m1", since it belongs to chat b.
  ASSERT_TRUE(run(freedesktop::clear_messages("a", {"m1", "m3", "m9"}, records_)));
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(records_.ids(), (std::vector<std::uint32_t>{2, 4}));

  ASSERT_TRUE(run(freedesktop::clear_all_managed(records_)));
  // The fake keeps adding to its list, so the first two entries are from the call before.
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{1, 3, 2, 4}));
  EXPECT_TRUE(records_.rows.empty());

  records_.broken = true;
  EXPECT_FALSE(run(freedesktop::clear_chat("a", records_)));
}

TEST_F(Notifications, MessageCardsArePostedOnePerChat) {
  XmppMessage message{.id = "m1", .chat_id = ChatId::from_str("room@muc.example").value()};
  message.sender_id = MessageSender::from_str("room@muc.example/Bob").value();
  message.text = "Hello";
  message.kind = "groupchat";
  const XmppChat room{.id = message.chat_id, .name = "The Room", .is_group = true};

  ASSERT_TRUE(post_managed(notify::create_message_card(message, room, true)));
  message.id = "m2";
  // Both cards belong to the same room and share its record, so the aggregate replaces the single
  // message instead of appearing next to it.
  ASSERT_TRUE(post_managed(notify::create_chat_aggregate_card(message, room, true, 2)));

  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Bob in The Room");
  EXPECT_EQ(calls[0].body, "Hello");
  EXPECT_EQ(calls[1].replaces_id, 1u);
  EXPECT_EQ(calls[1].summary, "The Room");
  EXPECT_EQ(calls[1].body, "2 new messages");
  // The "@" of the chat id is percent-encoded in the route, while the records below keep the id as
  // it is.
  const std::string route = std::string(kRoutes) + "/chat/room%40muc.example";
  EXPECT_EQ(calls[1].hints.at("x-nemo-remote-action-reply"),
            Value(freedesktop::remote_action("replyToNotification",
                                             {{"route", route}, {"messageId", "m2"}})));
  // The row now names m2, so clearing by message id would no longer find this notification under
  // m1.
  EXPECT_EQ(records_.rows, (std::map<std::uint32_t, Row>{{1, {"room@muc.example", "m2"}}}));

  ASSERT_TRUE(run(freedesktop::clear_chat("room@muc.example", records_)));
  EXPECT_EQ(fake_->close_calls(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(records_.rows.empty());
}

TEST_F(Notifications, GenericAndAttentionNotificationsAreNotRecorded) {
  ASSERT_TRUE(notify::post_generic_notification("", ""));
  ASSERT_TRUE(notify::post_attention_notification("alice@example.org", "Alice", "Buzz"));
  // With name and text both empty, the generic wording is used, but the route still leads to the
  // sender's chat.
  ASSERT_TRUE(notify::post_attention_notification("alice@example.org", "", ""));

  const auto calls = fake_->notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  struct Want {
    std::string summary;
    std::string body;
    std::string route;
  };
  // In the order of the three posts above, as the loop compares by index.
  const Want want[] = {
      {"Tessarin notification", "Open Tessarin to view the notification",
       std::string(kRoutes) + "/chats"},
      {"Alice", "Buzz", std::string(kRoutes) + "/chat/alice%40example.org"},
      {"Tessarin notification", "Open Tessarin to view the notification",
       std::string(kRoutes) + "/chat/alice%40example.org"},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].replaces_id, 0u);
    EXPECT_EQ(calls[i].summary, want[i].summary);
    EXPECT_EQ(calls[i].body, want[i].body);
    EXPECT_EQ(calls[i].actions, (std::vector<std::string>{"default", ""}));  // no quick actions
    EXPECT_EQ(calls[i].hints.at("image-path"), Value(kIcon));
    EXPECT_EQ(calls[i].hints.at("x-nemo-remote-action-default"),
              Value(freedesktop::remote_action("openNotification", {{"route", want[i].route}})));
  }
  EXPECT_TRUE(records_.rows.empty());

  fake_->answer_notify_with_text(true);
  EXPECT_FALSE(notify::post_generic_notification("a", "b"));
}

TEST_F(Notifications, ManagedNotificationsRecordedInTheApplicationDatabase) {
  // The process-wide database, in a directory of this test's own; no other test here opens it.
  tessarin_core::test_support::XdgDirs dirs;

  // Starting at 4 gives chat a the id 4, b 5 and c 6. The second post for a then replaces 4 and
  // keeps that id.
  fake_->set_next_id(4);
  ASSERT_TRUE(run(freedesktop::post_managed(chat_card("a", "m1"))));
  ASSERT_TRUE(run(freedesktop::post_managed(chat_card("b", "m1"))));
  ASSERT_TRUE(run(freedesktop::post_managed(chat_card("c", "m1"))));
  ASSERT_TRUE(run(freedesktop::post_managed(chat_card("a", "m2"))));
  EXPECT_EQ(replaced_ids(), (std::vector<std::uint32_t>{0, 0, 0, 4}));

  ASSERT_TRUE(run(notify::clear_chat_notification_async("b")));
  // The row for chat a moved on to m2 with the last post, so this finds nothing and closes
  // nothing.
  ASSERT_TRUE(run(freedesktop::clear_messages("a", {"m1"})));  // shown no longer
  EXPECT_EQ(fake_->close_calls(), std::vector<std::uint32_t>{5});
  ASSERT_TRUE(run(freedesktop::clear_messages("a", {"m2"})));
  ASSERT_TRUE(run(freedesktop::close_ids({6})));
  // Chats b, a and c have been cleared one by one by now, so no row is left and no further close
  // is sent.
  ASSERT_TRUE(run(freedesktop::clear_all_managed()));
  EXPECT_EQ(fake_->close_calls(), (std::vector<std::uint32_t>{5, 4, 6}));
}

TEST_F(Notifications, ClosingNothingNeedsNoBus) {
  // With the bus gone a connection attempt would fail, so success shows that an empty list of ids
  // returns before connecting. clear_chat gets there too, as records_ has no rows.
  bus_.reset();
  EXPECT_TRUE(run(freedesktop::close_ids({}, records_)));
  EXPECT_TRUE(run(freedesktop::clear_chat("a", records_)));
}

}  // namespace
