// The send flow with the connection owner task on a live Prosody stream and slixmpp as the
// receiving peer: queued rows go out once, in the order of their time and insertion, with the
// stream id on the row; a row moved away between claim and promote is not sent; once the owner
// task is gone the message goes back to the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "owner_harness.hpp"
#include "proto/data_dirs.hpp"
#include "session_fixture.hpp"
#include "slix_peer.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/send_test_support.hpp"

namespace tessarin_test::session {
namespace {
namespace send_prosody_test {

using proto::query_text;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::SendStatus;
using tessarin_core::models::ChatId;
using tessarin_proto::ops::send::SendContext;
using tessarin_proto::ops::send::SendMessageCommand;
using tessarin_proto::ops::send::SendOutcome;
using tessarin_proto::ops::send::WireForm;
using tessarin_proto::ops::send::test_support::ScriptedOmemo;
using tessarin_proto::ops::send::test_support::StandInSendActor;
using ::testing::ElementsAre;

constexpr std::string_view kAlice = "alice@localhost";
constexpr std::string_view kBob = "bob@localhost";

class SendProsodyTest : public OwnerProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob"}, kPassword); }

  void SetUp() override {
    OwnerProsodySuite::SetUp();
    exec(
        "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES"
        " ('alice@localhost', 'bob@localhost', 'plaintext')");
  }

  // The suite's later tests send in the same chat of the same database: a row left unsent
  // here is older than theirs and would hold their sends back.
  void TearDown() override {
    exec(
        "DELETE FROM messages WHERE account = 'alice@localhost' AND uid IN ('m1', 'm2', 'm3',"
        " 'm4', 'm5')");
  }

  void exec(const std::string& text) {
    auto ran = owner_.run(proto::database().run([&](SQLite::Database& db) -> base::Result<void> {
      db.exec(text);
      return base::ok();
    }));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  void queued(std::string_view uid, std::int64_t ts) {
    tessarin_core::models::XmppMessage m{.id = std::string(uid),
                                         .chat_id = ChatId::from_str(kBob).value()};
    m.is_outgoing = true;
    m.send_status = SendStatus::Queued;
    m.timestamp_unix = ts;
    m.msg_type = tessarin_core::enums::MessageType::Text;
    auto stored = owner_.run(
        tessarin_data::db::message::insert_message(proto::database(), std::string(kAlice), m));
    ASSERT_TRUE(stored && *stored);
  }

  std::optional<std::string> column(std::string_view uid, std::string_view name) {
    return query_text("SELECT " + std::string(name) +
                      " FROM messages WHERE account = 'alice@localhost' AND uid = '" +
                      std::string(uid) + "'");
  }

  SendOutcome send(std::string_view uid, std::string text) {
    SendMessageCommand command{.chat_id = ChatId::from_str(kBob).value(),
                               .local_id = LocalMessageId::from_string(std::string(uid)).value(),
                               .content = {OutgoingMessageContent::Text{.text = std::move(text)}}};
    command.reply = {
        .id = "earlier", .text = "quoted", .sender = "Bob", .participant = "bob@localhost"};
    const SendContext ctx{.sender = owner_.sender(),
                          .actor = actor_,
                          .account = std::string(kAlice),
                          .events = bus_,
                          .sm_stream_id = stream_id_,
                          .omemo = &omemo_};
    return owner_.run(
        tessarin_proto::ops::send::send_one(ctx, std::move(command), {WireForm::Inline{}}, false));
  }

  // The bodies bob received so far.
  std::vector<std::string> bodies(const SlixPeer& bob) {
    std::vector<std::string> out;
    for (const auto& e : bob.events()) {
      if (e["event"] == "message" && e["type"] == "chat") out.push_back(e["body"]);
    }
    return out;
  }

  OwnerHarness owner_;
  rt::Addr<tessarin_proto::events::EventBus> bus_ =
      rt::start<tessarin_proto::events::EventBus>(owner_.executor());
  StandInSendActor actor_;
  ScriptedOmemo omemo_;
  std::optional<std::string> stream_id_;
  tessarin_core::test_support::TempDir work_;
};

TEST_F(SendProsodyTest, QueuedRowsGoOutOnceInOrder) {
  owner_.start("alice@localhost/phone", std::string(kPassword), reach());
  ASSERT_TRUE(owner_.wait_for([](const auto& r) { return r.onlines == 1; }));
  stream_id_ = owner_.record().last_online->sm_stream_id;
  ASSERT_TRUE(stream_id_);
  auto bob = SlixPeer::start("bob@localhost", std::string(kPassword), *server_, work_.path());
  ASSERT_TRUE(bob) << bob.error().to_string();
  ASSERT_TRUE(bob->wait_online());

  // Equal times: the row inserted first goes first.
  queued("m1", 100);
  queued("m2", 100);
  EXPECT_EQ(send("m2", "second"), SendOutcome::Deferred);
  EXPECT_EQ(column("m2", "send_status"), "Queued");

  // The row is Processing while the stanza is sealed, Pending with the stream id after.
  std::vector<std::string> sealed_in;
  omemo_.seal =
      [&](xmpp::Element stanza) -> rt::Task<base::Result<tessarin_proto::ops::send::SealedStanza>> {
    sealed_in.push_back(column(stanza.attr("id").value_or(""), "send_status").value_or("?"));
    co_return tessarin_proto::ops::send::SealedStanza{std::move(stanza), {}};
  };
  EXPECT_EQ(send("m1", "first"), SendOutcome::Sent);
  EXPECT_EQ(send("m2", "second"), SendOutcome::Sent);
  EXPECT_THAT(sealed_in, ElementsAre("Processing", "Processing"));
  for (std::string_view uid : {"m1", "m2"}) {
    EXPECT_EQ(column(uid, "send_status"), "Pending");
    EXPECT_EQ(column(uid, "sm_stream_id"), *stream_id_);
  }
  ASSERT_TRUE(bob->wait_for([&](const auto&) { return bodies(*bob).size() == 2; }));
  EXPECT_THAT(bodies(*bob), ElementsAre("> quoted\nfirst", "> quoted\nsecond"));
  const std::string xml = bob->events().back()["xml"];
  for (std::string_view extension :
       {"urn:xmpp:sid:0", "urn:xmpp:reply:0", "urn:xmpp:fallback:0", "urn:xmpp:receipts"}) {
    EXPECT_NE(xml.find(extension), std::string::npos) << extension << " in " << xml;
  }
  // The owner task tracked both on the stream.
  ASSERT_TRUE(owner_.wait_for([](const auto& r) { return r.sequenced.size() == 2; }));

  // A row put back between claim and promote is not sent; the next one is.
  queued("m3", 200);
  queued("m4", 300);
  omemo_.seal =
      [&](xmpp::Element stanza) -> rt::Task<base::Result<tessarin_proto::ops::send::SealedStanza>> {
    if (stanza.attr("id") == "m3") {
      auto pool = co_await tessarin_data::db::open();
      EXPECT_TRUE(pool);
      auto moved = co_await pool->run([](SQLite::Database& db) -> base::Result<int> {
        return tessarin_data::db::message::requeue_processing(db, "alice@localhost");
      });
      EXPECT_TRUE(moved && *moved == 1);
    }
    co_return tessarin_proto::ops::send::SealedStanza{std::move(stanza), {}};
  };
  EXPECT_EQ(send("m3", "third"), SendOutcome::Deferred);
  EXPECT_EQ(column("m3", "send_status"), "Queued");
  exec("UPDATE messages SET send_status = 'Failed' WHERE uid = 'm3'");
  EXPECT_EQ(send("m4", "fourth"), SendOutcome::Sent);
  ASSERT_TRUE(bob->wait_for([&](const auto&) { return bodies(*bob).size() == 3; }));
  EXPECT_EQ(bodies(*bob).back(), "> quoted\nfourth");

  // Once the owner task is gone the message goes back to the session, once.
  ASSERT_TRUE(owner_.sender().logout());
  ASSERT_TRUE(owner_.wait_exit());
  queued("m5", 400);
  EXPECT_EQ(send("m5", "fifth"), SendOutcome::Deferred);
  EXPECT_THAT(actor_.requeued, ElementsAre("m5"));
  EXPECT_EQ(bodies(*bob).size(), 3u);
  bob->quit();
}

}  // namespace send_prosody_test
}  // namespace
}  // namespace tessarin_test::session
