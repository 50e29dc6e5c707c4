/*
 * Runs the chat tasks against a test database and a running event bus, and checks which events
 * reach a subscribed recorder. Delivery is asynchronous, so the fixture sends an end marker
 * through the same bus and waits for it before the record is read. The tests prepare rows with
 * SQL, block on the task and then compare outcomes, events and stored values.
 */
#include "tessarin_proto/ops/chat.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "tessarin_proto/events/record_test_support.hpp"

namespace tessarin_proto::ops::chat {
namespace {
namespace chat_test {

namespace enums = tessarin_core::enums;
using tessarin_core::models::ChatId;
using tessarin_core::models::MessageSender;
using tessarin_core::models::parse_jid;
using tessarin_core::models::XmppMessage;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;

// A message that ends what a test publishes: everything before it has been delivered once
// the record holds it.
constexpr std::string_view kEndOfTest = "end-of-test";

class OpsChatTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  OpsChatTest() {
    // The record and the bus are members with initialisers, so both exist before this body runs.
    // Blocking on the subscription makes sure that no event of the test is sent before the
    // recorder listens.
    auto recorder = rt::start<EventRecorder>(loop_.executor(), record_);
    auto subscribing = bus_.send(events::SubscribeEvents<EventRecorder>{recorder});
    EXPECT_TRUE(block(std::move(subscribing)));
  }

  AccountCtx ctx() { return AccountCtx{pool(), bus_, "me@x"}; }

  // The names of the events published before now, once all of them arrived.
  std::vector<std::string> published() {
    // Sent after everything the test published, so its arrival means the earlier events have
    // arrived too. Call this once per test: a second call would find the first marker already
    // recorded and stop waiting at once.
    bus_.do_send(events::PublishEvent::from(
        events::ChatRemoved{.chat_id = std::string(kEndOfTest), .is_group = false}));
    EXPECT_TRUE(rt::test_support::eventually([&] {
      for (const auto& removed : record_->of<events::ChatRemoved>()) {
        if (removed.chat_id == kEndOfTest) return true;
      }
      return false;
    }));
    auto names = record_->names();
    // The marker is the last name recorded and not part of what the test published.
    names.pop_back();
    return names;
  }

  // Builds a message sent by the chat's own address and stores a matching row, because the unread
  // count is taken from stored messages. The id doubles as the text.
  XmppMessage incoming(const char* chat, const char* id, std::int64_t ts) {
    XmppMessage m{.id = id, .chat_id = parse_jid<ChatId>(chat).value()};
    m.sender_id = MessageSender::from_str(chat).value();
    m.text = id;
    m.msg_type = enums::MessageType::Text;
    m.timestamp_unix = ts;
    exec(std::string("INSERT INTO messages (account, uid, chat_id, ts) VALUES ('me@x', '") + id +
         "', '" + chat + "', " + std::to_string(ts) + ")");
    return m;
  }

  std::shared_ptr<EventRecord> record_ = std::make_shared<EventRecord>();
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(loop_.executor());
};

TEST_F(OpsChatTest, ANewRowIsPublishedOnce) {
  auto first = block(ctx().record_chat(incoming("a@x", "m1", 10), std::nullopt, true));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first,
            (ChatRecordOutcome{
                .unread_count = 1, .unread_changed = true, .has_mention = false, .created = true}));
  // The row exists by now, so the count goes from 1 to 2 and no second ChatUpdated may follow.
  auto second = block(ctx().record_chat(incoming("a@x", "m2", 20), std::nullopt, true));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, (ChatRecordOutcome{.unread_count = 2, .unread_changed = true}));
  EXPECT_EQ(published(), std::vector<std::string>{"ChatUpdated"});
  const auto updated = record_->of<events::ChatUpdated>();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].chat.id.str(), "a@x");
}

TEST_F(OpsChatTest, UnreadCountsWaitForAPendingDisplayedMarker) {
  incoming("a@x", "m1", 10);
  incoming("b@x", "m2", 10);
  exec("INSERT INTO chats (account, id) VALUES ('me@x', 'a@x'), ('me@x', 'b@x')");
  // The marker names a stanza that neither inserted message carries, so it is still waiting for
  // b@x.
  exec("INSERT INTO mds_displayed (account, chat_id, stanza_id) VALUES ('me@x', 'b@x', 'later')");
  // Both chats hold one message and get the same call. A single event, for a@x, therefore shows
  // that the marker alone held b@x back.
  block(ctx().publish_unread_count(parse_jid<ChatId>("b@x").value()));
  block(ctx().publish_unread_count(parse_jid<ChatId>("a@x").value()));
  EXPECT_EQ(published(), std::vector<std::string>{"ChatUnreadCountUpdated"});
  const auto counts = record_->of<events::ChatUnreadCountUpdated>();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].chat_id, "a@x");
  EXPECT_EQ(counts[0].unread_count, 1);
  // The stored count is untouched as well, although b@x has a message.
  EXPECT_EQ(query_text("SELECT unread_count FROM chats WHERE id = 'b@x'"), "0");
}

TEST_F(OpsChatTest, FailuresAreLoggedAndPublishNothing) {
  base::log::ScopedLogCapture log;
  // Without the table the marker lookup itself fails. The task returns nothing, so the log line
  // and the missing event are all a test can observe.
  exec("DROP TABLE mds_displayed");
  block(ctx().publish_unread_count(parse_jid<ChatId>("a@x").value()));
  EXPECT_TRUE(log.contains("pending MDS lookup failed chat=a@x: "));
  EXPECT_TRUE(published().empty());
}

}  // namespace chat_test
}  // namespace
}  // namespace tessarin_proto::ops::chat
