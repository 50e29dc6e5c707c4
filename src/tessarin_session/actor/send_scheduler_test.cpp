// The per-chat send actor on a real database file with the real send pipeline: the stanzas it
// queues on a connection's outbound queue show the order of each chat's sends, and a caption
// flow that waits for its room's reflection holds its chat in flight across a new context.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"

namespace tessarin_session::actor {
namespace {
namespace send_scheduler_test {

using namespace std::chrono_literals;
using send_scheduler::ConnCtx;
using send_scheduler::MessageSendActor;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_proto::transport::OutboundItem;
using test_support::database;
using test_support::exec;
using ::testing::ElementsAre;

// Records the commands handed back to the session.
struct HandedBack {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ids;
  }
};
class SessionStandIn : public rt::Actor<SessionStandIn> {
 public:
  explicit SessionStandIn(std::shared_ptr<HandedBack> record) : record_(std::move(record)) {}
  void handle(messages::RequeuePendingSend m, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->ids.push_back(m.command.local_id.str());
  }

 private:
  std::shared_ptr<HandedBack> record_;
};

class SendSchedulerTest : public ::testing::Test {
 protected:
  explicit SendSchedulerTest(std::string account) : account_(std::move(account)) {
    auto [sender, receiver] = tessarin_proto::transport::XmppSender::channel();
    sender_.emplace(std::move(sender));
    outbound_.emplace(std::move(receiver));
  }

  // A stored Queued row of a plaintext chat.
  void queued(const std::string& chat, const std::string& uid, std::int64_t ts,
              tessarin_core::enums::MessageType type = tessarin_core::enums::MessageType::Text) {
    exec("INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('" + account_ +
         "', '" + chat + "', 'plaintext')");
    tessarin_core::models::XmppMessage m{.id = uid, .chat_id = ChatId::from_str(chat).value()};
    m.is_outgoing = true;
    m.send_status = tessarin_core::enums::SendStatus::Queued;
    m.timestamp_unix = ts;
    m.msg_type = type;
    auto stored = rt::test_support::block_on(
        loop_.executor(), tessarin_data::db::message::insert_message(database(), account_, m));
    ASSERT_TRUE(stored && *stored);
  }

  static SendMessageCommand text(const std::string& chat, const std::string& uid,
                                 bool group = false) {
    return SendMessageCommand{.chat_id = ChatId::from_str(chat).value(),
                              .local_id = LocalMessageId::from_string(uid).value(),
                              .content = {OutgoingMessageContent::Text{.text = "text " + uid}},
                              .is_group = group};
  }

  ConnCtx context() const {
    return ConnCtx{.account = account_, .sm_stream_id = "stream-1", .sender = *sender_};
  }

  // The id of the next stanza queued on the connection; empty when none comes.
  std::string next_stanza(std::string* xml = nullptr) {
    auto item = outbound_->blocking_receive_for(20s);
    if (!item) return {};
    auto* stanza = std::get_if<OutboundItem::Stanza>(&item->value);
    if (!stanza) return {};
    if (xml) *xml = stanza->stanza.to_string();
    return std::string(stanza->stanza.attr("id").value_or(""));
  }

  std::string status(const std::string& uid) {
    return test_support::query_texts("SELECT send_status FROM messages WHERE account = '" +
                                     account_ + "' AND uid = '" + uid + "'");
  }

  template <class F>
  auto on_sends(F f) {
    using R = std::invoke_result_t<F&, MessageSendActor&>;
    auto run = [](F f, MessageSendActor* actor) -> rt::Task<R> { co_return f(*actor); };
    return rt::test_support::block_on(loop_.executor(), run(std::move(f), actor_));
  }

  void start() {
    auto actor = std::make_unique<MessageSendActor>(
        rt::Recipient<messages::RequeuePendingSend>(session_), bus_);
    actor_ = actor.get();
    sends_.emplace(rt::start(loop_.executor(), std::move(actor)));
  }

  std::string account_;
  rt::Arbiter loop_{"xmpp-system"};
  rt::Addr<tessarin_proto::events::EventBus> bus_ =
      rt::start<tessarin_proto::events::EventBus>(loop_.executor());
  std::shared_ptr<HandedBack> handed_back_ = std::make_shared<HandedBack>();
  rt::Addr<SessionStandIn> session_ = rt::start<SessionStandIn>(loop_.executor(), handed_back_);
  std::optional<tessarin_proto::transport::XmppSender> sender_;
  std::optional<rt::mpsc::Receiver<OutboundItem>> outbound_;
  MessageSendActor* actor_ = nullptr;
  std::optional<rt::Addr<MessageSendActor>> sends_;
};

class SendSchedulerOrder : public SendSchedulerTest {
 protected:
  SendSchedulerOrder() : SendSchedulerTest("order@sched.lit") {}
};

TEST_F(SendSchedulerOrder, EachChatsSendsGoOutInArrivalOrderBesideTheOtherChats) {
  const std::string a = "anna@sched.lit";
  const std::string b = "bert@sched.lit";
  std::vector<SendMessageCommand> interleaved;
  for (int i = 1; i <= 5; ++i) {
    queued(a, "a" + std::to_string(i), 100 + i);
    queued(b, "b" + std::to_string(i), 100 + i);
    interleaved.push_back(text(a, "a" + std::to_string(i)));
    interleaved.push_back(text(b, "b" + std::to_string(i)));
  }
  start();
  // Without a context every command goes straight back to the session.
  sends_->do_send(send_scheduler::EnqueueSend{text(a, "a1")});
  ASSERT_TRUE(rt::test_support::eventually([&] { return handed_back_->taken().size() == 1; }));

  sends_->do_send(send_scheduler::SetSendContext{context()});
  for (auto& command : interleaved) sends_->do_send(send_scheduler::EnqueueSend{command});
  std::vector<std::string> of_a, of_b;
  for (int i = 0; i < 10; ++i) {
    const std::string id = next_stanza();
    ASSERT_FALSE(id.empty()) << "after " << of_a.size() + of_b.size();
    (id.starts_with("a") ? of_a : of_b).push_back(id);
  }
  // A flow started beside an earlier one of its chat would have found that row unsent and
  // held its own back: every row went out, each chat's in order.
  EXPECT_THAT(of_a, ElementsAre("a1", "a2", "a3", "a4", "a5"));
  EXPECT_THAT(of_b, ElementsAre("b1", "b2", "b3", "b4", "b5"));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(status("a" + std::to_string(i)), "Pending");
  ASSERT_TRUE(rt::test_support::eventually([&] {
    return on_sends([](MessageSendActor& s) { return s.send_queue().in_flight.empty(); });
  }));
  EXPECT_THAT(handed_back_->taken(), ElementsAre("a1"));
}

class SendSchedulerHold : public SendSchedulerTest {
 protected:
  SendSchedulerHold() : SendSchedulerTest("hold@sched.lit") {}
};

TEST_F(SendSchedulerHold, AChatWhoseOldTaskRunsStartsNothingUnderANewContext) {
  const std::string room = "hall@rooms.sched.lit";
  // t2 has no row: a row left Queued would hold every later send of the room back.
  queued(room, "loc", 100, tessarin_core::enums::MessageType::Location);
  queued(room, "t3", 102);
  start();
  sends_->do_send(send_scheduler::SetSendContext{context()});

  // A location with a caption in a room: the caption waits for the room's reflection.
  SendMessageCommand location{
      .chat_id = ChatId::from_str(room).value(),
      .local_id = LocalMessageId::from_string("loc").value(),
      .content = {OutgoingMessageContent::Location{
          .latitude = 1, .longitude = 2, .caption = "look here", .text = "geo:1,2"}},
      .is_group = true};
  sends_->do_send(send_scheduler::EnqueueSend{location});
  ASSERT_EQ(next_stanza(), "loc");
  sends_->do_send(send_scheduler::EnqueueSend{text(room, "t2", true)});
  sends_->do_send(send_scheduler::ClearSendContext{});
  ASSERT_TRUE(rt::test_support::eventually([&] { return handed_back_->taken().size() == 1; }));
  EXPECT_THAT(handed_back_->taken(), ElementsAre("t2"));

  sends_->do_send(send_scheduler::SetSendContext{context()});
  sends_->do_send(send_scheduler::EnqueueSend{text(room, "t3", true)});
  auto waiting = on_sends([&](MessageSendActor& s) {
    const auto& queue = s.send_queue();
    auto it = queue.queues.find(room);
    return queue.in_flight.contains(room) && it != queue.queues.end() && it->second.size() == 1;
  });
  EXPECT_TRUE(waiting);

  // The reflection carries the room's id: the caption points at it, and only then the
  // chat's next send starts.
  bus_.do_send(
      tessarin_proto::events::PublishEvent::from(tessarin_proto::events::OutgoingMessageDelivered{
          .chat_id = room, .message_id = "loc", .origin_id = "loc", .stanza_id = "room-id-7"}));
  std::string caption_xml;
  EXPECT_EQ(next_stanza(&caption_xml), "loc-cap");
  EXPECT_NE(caption_xml.find("room-id-7"), std::string::npos) << caption_xml;
  EXPECT_EQ(next_stanza(), "t3");
}

class SendSchedulerUnreflected : public SendSchedulerTest {
 protected:
  SendSchedulerUnreflected() : SendSchedulerTest("quiet@sched.lit") {}
};

TEST_F(SendSchedulerUnreflected, ACaptionGoesUnattachedWhenTheRoomStaysSilentFor10s) {
  base::log::ScopedLogCapture logs;
  rt::test_support::PausedClock clock;
  const std::string room = "still@rooms.sched.lit";
  queued(room, "pin", 100, tessarin_core::enums::MessageType::Location);
  start();
  sends_->do_send(send_scheduler::SetSendContext{context()});
  const std::size_t armed = clock.sleepers();
  sends_->do_send(send_scheduler::EnqueueSend{SendMessageCommand{
      .chat_id = ChatId::from_str(room).value(),
      .local_id = LocalMessageId::from_string("pin").value(),
      .content = {OutgoingMessageContent::Location{
          .latitude = 1, .longitude = 2, .caption = "meet here", .text = "geo:1,2"}},
      .is_group = true}});
  ASSERT_EQ(next_stanza(), "pin");
  // The wait for the reflection counts from the end of the media send.
  ASSERT_TRUE(clock.wait_for_sleepers(armed + 1));
  clock.advance(10s);
  std::string caption_xml;
  ASSERT_EQ(next_stanza(&caption_xml), "pin-cap");
  EXPECT_EQ(caption_xml.find("attach-to"), std::string::npos) << caption_xml;
  EXPECT_TRUE(logs.contains(
      "caption flow: no reflection for pin in still@rooms.sched.lit; sending the caption "
      "unattached"));
}

}  // namespace send_scheduler_test
}  // namespace
}  // namespace tessarin_session::actor
