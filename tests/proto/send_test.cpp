// The send flow on the process-wide database, with the owner task's queue read directly, a
// stand-in for the session's send side and a scripted OMEMO side: the claim outcomes, the hold,
// the ordering guard, the requeue between claim and promote, a closed queue, an unbuildable
// message, encryption failures, the media hand-off and the fastened translations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "data_dirs.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_data/db/message_queue.hpp"
#include "tessarin_proto/events/record_test_support.hpp"
#include "tessarin_proto/ops/send.hpp"
#include "tessarin_proto/ops/send_test_support.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_test::proto {
namespace {
namespace send_test {

using namespace tessarin_proto::ops::send;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::MentionSpec;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::enums::MessageType;
using tessarin_core::enums::SendStatus;
using tessarin_core::models::ChatId;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
using ::testing::ElementsAre;
namespace events = tessarin_proto::events;
namespace transport = tessarin_proto::transport;

// Follows messages from a command to the owner task's queue and checks three traces of each: the
// stanza pushed, the events published and the status left in the row. A row starts as Queued, is
// claimed as Processing, sealed by the OMEMO side, promoted to Pending and then pushed; the cases
// here stop it at one of these steps or interfere between two. Captions skip the claim because
// they have no row yet. The database is shared by all tests, so each works under an account of its
// own, and published() must run before events are read from the record.
constexpr std::string_view kPeer = "peer@x";
constexpr std::string_view kRoom = "room@muc.x";

using StandInActor = tessarin_proto::ops::send::test_support::StandInSendActor;
using tessarin_proto::ops::send::test_support::ScriptedOmemo;

// The chat and id go through value(), so both have to be valid; a test that needs other content
// replaces it afterwards.
SendMessageCommand text_command(std::string_view chat, std::string_view id, std::string text,
                                bool group = false) {
  return SendMessageCommand{.chat_id = ChatId::from_str(chat).value(),
                            .local_id = LocalMessageId::from_string(std::string(id)).value(),
                            .content = {OutgoingMessageContent::Text{.text = std::move(text)}},
                            .is_group = group};
}

class SendFlowTest : public ::testing::Test {
 protected:
  // The counter gives every fixture a new account, such as me0@x and then me1@x, so rows with the
  // same uid in different tests do not meet in the shared database.
  SendFlowTest() : account_(fmt::format("me{}@x", next_account_++)) {
    auto recorder = rt::start<EventRecorder>(loop_.executor(), record_);
    // Waiting for the subscription to be handled means that no event of the test is published
    // before the recorder listens.
    EXPECT_TRUE(block(bus_.send(events::SubscribeEvents<EventRecorder>{recorder})));
    // The fixture keeps the receiving end, so pushed stanzas stay in the queue until the test
    // reads them.
    auto [sender, receiver] = transport::XmppSender::channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
    // The peer chat gets an explicit mode because a one-to-one chat without one is held back, as a
    // later test shows.
    exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, ?2, 'plaintext')",
         std::string(kPeer));
    exec("INSERT INTO chats (account, id, is_group) VALUES (?1, ?2, 1)", std::string(kRoom));
  }

  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  // A statement on the shared database with the test's account as ?1.
  template <class... Values>
  void exec(const std::string& text, const Values&... values) {
    // The lambda may capture by reference because block does not return until the statement has
    // run.
    auto ran = block(database().run([&](SQLite::Database& db) -> base::Result<void> {
      SQLite::Statement statement(db, text);
      statement.bind(1, account_);
      // The account takes ?1 and the values follow from ?2. The comma fold evaluates left to
      // right, so exec(text, a, b) binds a to ?2 and b to ?3.
      int index = 2;
      (statement.bind(index++, values), ...);
      statement.exec();
      return base::ok();
    }));
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  // An outgoing row of the account.
  void row(std::string_view chat, std::string_view uid, SendStatus status, std::int64_t ts = 100,
           MessageType type = MessageType::Text) {
    tessarin_core::models::XmppMessage m{.id = std::string(uid),
                                         .chat_id = ChatId::from_str(chat).value()};
    m.is_outgoing = true;
    m.send_status = status;
    m.timestamp_unix = ts;
    m.msg_type = type;
    m.text = "stored";
    // Both the call and the value it returns must be true, so an insert that fails or reports
    // false stops the helper.
    auto stored = block(tessarin_data::db::message::insert_message(database(), account_, m));
    ASSERT_TRUE(stored && *stored);
  }

  // A column name cannot be bound as a parameter, so the statement is put together as text. For a
  // uid without a row the result is nullopt, which the claim cases rely on.
  std::optional<std::string> column(std::string_view uid, std::string_view name) {
    return query_text(fmt::format("SELECT {} FROM messages WHERE account = '{}' AND uid = '{}'",
                                  name, account_, uid));
  }

  // Built again for each send, so a test can change use_omemo_ after the fixture is set up. A null
  // omemo pointer is the state without a connection.
  SendContext context() {
    return SendContext{.sender = *sender_,
                       .actor = actor_,
                       .account = account_,
                       .room_nicks = {{std::string(kRoom), "me-nick"}},
                       .events = bus_,
                       .sm_stream_id = "sm-stream-1",
                       .omemo = use_omemo_ ? &omemo_ : nullptr};
  }

  SendOutcome send(SendMessageCommand command, WireForm form = {WireForm::Inline{}},
                   bool skip_claim = false) {
    // The context is a named local because the task may refer to it until block returns.
    // skip_claim is set by the caption tests, whose commands have no stored row to claim.
    const SendContext ctx = context();
    return block(send_one(ctx, std::move(command), std::move(form), skip_claim));
  }

  // The stanzas pushed onto the owner task's queue so far, with their tracked local ids.
  std::vector<transport::OutboundItem::Stanza> pushed() {
    // Reading empties the queue, so a second call returns what was pushed since the first. An item
    // that is not a stanza makes std::get throw and fails the test.
    std::vector<transport::OutboundItem::Stanza> out;
    while (auto item = receiver_->try_receive()) {
      out.push_back(std::get<transport::OutboundItem::Stanza>(std::move(item->value)));
    }
    return out;
  }

  // The names of the events published before now, once all of them arrived.
  std::vector<std::string> published() {
    // Delivery to the recorder is asynchronous, so a marker event with a unique id is published
    // last. Events arrive in order, and once the marker is recorded everything published before it
    // is recorded too.
    static std::atomic<int> ends{0};
    const std::string end = fmt::format("end-{}", ends++);
    bus_.do_send(events::PublishEvent::from(events::ChatRemoved{.chat_id = end}));
    EXPECT_TRUE(rt::test_support::eventually([&] {
      for (const auto& removed : record_->of<events::ChatRemoved>()) {
        if (removed.chat_id == end) return true;
      }
      return false;
    }));
    std::vector<std::string> names;
    // The record is not emptied, so the list also holds the names from earlier sends of the same
    // test. The markers are dropped, and so is ChatUpdated, which the test that needs it reads
    // from the record directly.
    for (const auto& name : record_->names()) {
      if (name != "ChatRemoved" && name != "ChatUpdated") names.push_back(name);
    }
    return names;
  }

  static inline std::atomic<int> next_account_{0};
  // Declared before bus_, whose initialiser already uses the loop's executor.
  rt::Arbiter loop_{"xmpp-system"};
  std::shared_ptr<EventRecord> record_ = std::make_shared<EventRecord>();
  rt::Addr<events::EventBus> bus_ = rt::start<events::EventBus>(loop_.executor());
  std::string account_;
  std::optional<transport::XmppSender> sender_;
  std::optional<rt::mpsc::Receiver<transport::OutboundItem>> receiver_;
  StandInActor actor_;
  ScriptedOmemo omemo_;
  bool use_omemo_ = true;
};

// What one send does for the state its row is in.
struct ClaimCase {
  // An empty value means that no row is stored at all, and status_after is then empty as well.
  std::optional<SendStatus> row;
  SendOutcome outcome;
  bool pushed;
  std::vector<std::string> events;
  std::optional<std::string> status_after;
};

class SendClaimTest : public SendFlowTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(SendClaimTest, ClaimDecidesWhetherTheMessageGoesOut) {
  const ClaimCase& c = GetParam();
  if (c.row) row(kPeer, "m1", *c.row);
  EXPECT_EQ(send(text_command(kPeer, "m1", "hello")), c.outcome);
  EXPECT_EQ(pushed().size(), c.pushed ? 1u : 0u);
  EXPECT_EQ(published(), c.events);
  EXPECT_EQ(column("m1", "send_status"), c.status_after);
  // The stream id is written to the row along with a successful send, which ties the row to the
  // session it left on.
  if (c.pushed) {
    EXPECT_EQ(column("m1", "sm_stream_id"), "sm-stream-1");
  }
}

// A Queued row alone goes out. Pending, Processing and None are deferred and Failed stays failed,
// all without a change to the row; a missing row fails with an event of its own. MessageReceived
// appears in every case because the message is shown before the claim decides.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendClaimTest,
    ::testing::Values(
        ClaimCase{SendStatus::Queued,
                  SendOutcome::Sent,
                  true,
                  {"MessageReceived", "MessageSendStatusUpdated"},
                  "Pending"},
        ClaimCase{
            SendStatus::Pending, SendOutcome::Deferred, false, {"MessageReceived"}, "Pending"},
        ClaimCase{SendStatus::Processing,
                  SendOutcome::Deferred,
                  false,
                  {"MessageReceived"},
                  "Processing"},
        ClaimCase{SendStatus::None, SendOutcome::Deferred, false, {"MessageReceived"}, "None"},
        ClaimCase{SendStatus::Failed, SendOutcome::Failed, false, {"MessageReceived"}, "Failed"},
        ClaimCase{std::nullopt,
                  SendOutcome::Failed,
                  false,
                  {"MessageReceived", "MessageSendFailed"},
                  std::nullopt}));

TEST_F(SendFlowTest, TheStoredEchoNeverTakesTheRowBackFromPending) {
  row(kPeer, "s1", SendStatus::Queued);
  EXPECT_EQ(send(text_command(kPeer, "s1", "hello")), SendOutcome::Sent);
  // Checking right after the send could miss a later write, so the test waits until the chat
  // update for this peer has arrived and then reads the status.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    for (const auto& updated : record_->of<events::ChatUpdated>()) {
      if (updated.chat.id.str() == kPeer) return true;
    }
    return false;
  }));
  EXPECT_EQ(column("s1", "send_status"), "Pending");
}

// A caption sent after its media: merged into the target when that row exists, else shown
// and stored as a message of its own.
TEST_F(SendFlowTest, ACaptionIsMergedIntoItsTarget) {
  row(kPeer, "pic", SendStatus::None, 90, MessageType::Image);
  auto caption = text_command(kPeer, "pic-cap", "look at this");
  caption.attach_to = "pic";
  // The last argument skips the claim: "pic-cap" has no row, and a claim would end as in the
  // missing-row case above.
  EXPECT_EQ(send(caption, {WireForm::Inline{}}, true), SendOutcome::Sent);
  EXPECT_THAT(published(), ElementsAre("MessageAttached", "MessageContentUpdated"));
  EXPECT_EQ(record_->of<events::MessageContentUpdated>().at(0).message.caption, "look at this");

  auto orphan = text_command(kPeer, "gone-cap", "no target");
  orphan.attach_to = "gone";
  EXPECT_EQ(send(orphan, {WireForm::Inline{}}, true), SendOutcome::Sent);
  // The first two names are left from the first caption. The second one adds MessageReceived
  // alone, since its target has no row to merge into.
  EXPECT_THAT(published(),
              ElementsAre("MessageAttached", "MessageContentUpdated", "MessageReceived"));
}

TEST_F(SendFlowTest, AFailedCaptionLeavesItsTargetAndWaitsAsItsOwnMessage) {
  row(kPeer, "loc", SendStatus::None, 90, MessageType::Location);
  auto caption = text_command(kPeer, "loc-cap", "here");
  caption.attach_to = "loc";
  // The scripted failure takes effect although the peer chat is in plaintext mode, so with an
  // OMEMO side present the flow passes through seal for such chats too.
  omemo_.seal = [](xmpp::Element) -> rt::Task<base::Result<SealedStanza>> {
    co_return base::fail("bundle fetch failed");
  };
  EXPECT_EQ(send(caption, {WireForm::Inline{}}, true), SendOutcome::Failed);
  EXPECT_THAT(published(),
              ElementsAre("MessageSendFailed", "MessageContentUpdated", "MessageReceived"));
  // The update names the target and has an empty caption, so a caption that did not go out is not
  // left on the media.
  EXPECT_EQ(record_->of<events::MessageContentUpdated>().at(0).message.id, "loc");
  EXPECT_EQ(record_->of<events::MessageContentUpdated>().at(0).message.caption, "");
  // The caption now has a row of its own, in the state from which a later attempt can claim it.
  EXPECT_EQ(column("loc-cap", "send_status"), "Queued");
}

// "new@x" has no row in chat_encryption, unlike the peer set up by the fixture. The hold comes
// before the message is shown, so not even MessageReceived is published and the row keeps its
// state.
TEST_F(SendFlowTest, OneToOneChatWithoutModeIsHeldAndTellsNobody) {
  row("new@x", "h1", SendStatus::Queued);
  EXPECT_EQ(send(text_command("new@x", "h1", "hi")), SendOutcome::Deferred);
  EXPECT_TRUE(pushed().empty());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(column("h1", "send_status"), "Queued");
}

// Whether an older row of the chat holds a newer one back.
struct GuardCase {
  SendStatus older;
  MessageType type;
  // To be read against the newer row's time of 100: 90 is earlier, 100 is equal and 110 is later.
  std::int64_t older_ts;
  bool held;
};

class SendGuardTest : public SendFlowTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(SendGuardTest, OlderUnsentRowsHoldTheChat) {
  const GuardCase& c = GetParam();
  // The order of the two inserts matters, because with equal times the row inserted first counts
  // as the older one.
  row(kPeer, "older", c.older, c.older_ts, c.type);
  row(kPeer, "newer", SendStatus::Queued, 100);
  EXPECT_EQ(send(text_command(kPeer, "newer", "second")),
            c.held ? SendOutcome::Deferred : SendOutcome::Sent);
  EXPECT_EQ(column("newer", "send_status"), c.held ? "Queued" : "Pending");
}

// A row holds the chat while it can still go out ahead of the newer one. Queued text at 90 holds
// it, the same row at 110 does not, and one that is Pending, Failed or None no longer stands in
// the way. Location shows both sides: being Processed it holds the chat, merely Queued it does
// not.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendGuardTest,
    ::testing::Values(GuardCase{SendStatus::Queued, MessageType::Text, 90, true},
                      // Equal times: the row inserted first goes first.
                      GuardCase{SendStatus::Queued, MessageType::Text, 100, true},
                      GuardCase{SendStatus::Queued, MessageType::Image, 90, true},
                      GuardCase{SendStatus::Processing, MessageType::Location, 90, true},
                      GuardCase{SendStatus::Pending, MessageType::Text, 90, false},
                      GuardCase{SendStatus::Failed, MessageType::Text, 90, false},
                      GuardCase{SendStatus::None, MessageType::Text, 90, false},
                      GuardCase{SendStatus::Queued, MessageType::Text, 110, false},
                      // Queued rows that no resend rebuilds would hold the chat for ever.
                      GuardCase{SendStatus::Queued, MessageType::Location, 90, false},
                      GuardCase{SendStatus::Queued, MessageType::LiveLocation, 90, false},
                      GuardCase{SendStatus::Queued, MessageType::RosterShare, 90, false},
                      GuardCase{SendStatus::Queued, MessageType::LinkPreview, 90, false},
                      GuardCase{SendStatus::Queued, MessageType::Unknown, 90, false}));

TEST_F(SendFlowTest, AQueuedRowThatNoAttemptSendsDoesNotHoldTheChat) {
  // Retracted and client-feedback rows stay Queued, but the resend sweep never lists them.
  row(kPeer, "retracted", SendStatus::Queued, 80);
  // The row helper has no parameter for this flag, so it is set afterwards. With times of 80 and
  // 90 both rows would hold the newer one if the flags were not respected.
  exec("UPDATE messages SET retracted = 1 WHERE account = ?1 AND uid = 'retracted'");
  row(kPeer, "feedback", SendStatus::Queued, 90);
  exec("UPDATE messages SET is_client_feedback = 1 WHERE account = ?1 AND uid = 'feedback'");
  row(kPeer, "newer", SendStatus::Queued, 100);
  EXPECT_EQ(send(text_command(kPeer, "newer", "second")), SendOutcome::Sent);
  EXPECT_EQ(column("newer", "send_status"), "Pending");
  EXPECT_EQ(pushed().size(), 1u);
}

TEST_F(SendFlowTest, ACaptionIsNotHeldBehindItsMedia) {
  // By the guard cases a Queued image at 90 would hold a text back; attach_to is what exempts the
  // caption.
  row(kPeer, "media", SendStatus::Queued, 90, MessageType::Image);
  auto caption = text_command(kPeer, "media-cap", "look");
  caption.attach_to = "media";
  EXPECT_EQ(send(caption, {WireForm::Inline{}}, true), SendOutcome::Sent);
  ASSERT_EQ(pushed().size(), 1u);
}

TEST_F(SendFlowTest, ARowRequeuedBetweenClaimAndPromoteIsNotSent) {
  row(kPeer, "r1", SendStatus::Queued);
  // The seal step runs after the claim and before the promotion, which makes it the place to
  // interfere. The script moves the claimed row from Processing back to Queued, so the promotion
  // no longer finds it in the state it expects and nothing is pushed.
  omemo_.seal = [this](xmpp::Element stanza) -> rt::Task<base::Result<SealedStanza>> {
    const std::string account = account_;
    auto moved = co_await database().run([&](SQLite::Database& db) -> base::Result<int> {
      return tessarin_data::db::message::requeue_processing(db, account);
    });
    // Exactly one row moved, which also proves that the claim had set it to Processing.
    EXPECT_TRUE(moved && *moved == 1);
    co_return SealedStanza{std::move(stanza), {}};
  };
  EXPECT_EQ(send(text_command(kPeer, "r1", "hi")), SendOutcome::Deferred);
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(column("r1", "send_status"), "Queued");
}

TEST_F(SendFlowTest, AClosedOwnerQueueRequeuesOnce) {
  row(kPeer, "c1", SendStatus::Queued);
  // Dropping the receiver closes the channel, so the push fails after the row has been promoted.
  receiver_.reset();
  EXPECT_EQ(send(text_command(kPeer, "c1", "hi")), SendOutcome::Deferred);
  // The requeue is handed to the actor, which here just records the id, so the status in the table
  // is not checked.
  EXPECT_THAT(actor_.requeued, ElementsAre("c1"));
}

TEST_F(SendFlowTest, AClosedOwnerQueueFailsACaptionAndKeepsItAsItsOwnMessage) {
  receiver_.reset();
  auto caption = text_command(kPeer, "x-cap", "look");
  caption.attach_to = "x";
  // With no row to requeue the caption cannot be deferred like an ordinary message, so it is
  // reported as failed and stored afresh.
  EXPECT_EQ(send(caption, {WireForm::Inline{}}, true), SendOutcome::Failed);
  EXPECT_TRUE(actor_.requeued.empty());
  // The target "x" does not exist either, so there is no MessageContentUpdated as there was for
  // the location above.
  EXPECT_THAT(published(), ElementsAre("MessageSendFailed", "MessageReceived"));
  EXPECT_EQ(record_->of<events::MessageSendFailed>()[0].message,
            "Could not send the caption: xmpp owner task gone");
  EXPECT_EQ(column("x-cap", "send_status"), "Queued");
}

TEST_F(SendFlowTest, AMessageThatCannotBeBuiltFails) {
  row(kPeer, "b1", SendStatus::Queued, 100, MessageType::LiveLocation);
  SendMessageCommand command = text_command(kPeer, "b1", "");
  // A live location with empty text gives the builder nothing to make a stanza from, and a retry
  // would not change that, so the row ends as Failed and not as Queued.
  command.content = {OutgoingMessageContent::LiveLocation{.text = ""}};
  EXPECT_EQ(send(command), SendOutcome::Failed);
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(column("b1", "send_status"), "Failed");
  // Called for its wait alone; without it the record could be read before the failure event
  // arrives.
  published();
  auto failed = record_->of<events::MessageSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "The message could not be built, so it was not sent");
}

// An encryption error: the row fails; a one-to-one chat without eligible devices gets one
// notice and the review flag.
struct SealFailureCase {
  bool group;
  std::string error;
  bool notice;
};

class SendSealTest : public SendFlowTest, public ::testing::WithParamInterface<SealFailureCase> {};

TEST_P(SendSealTest, EncryptionFailureFailsTheRow) {
  const SealFailureCase& c = GetParam();
  const std::string_view chat = c.group ? kRoom : kPeer;
  row(chat, "e1", SendStatus::Queued);
  // The reference to the parameter stays valid because googletest keeps it for the whole test.
  omemo_.seal = [&](xmpp::Element) -> rt::Task<base::Result<SealedStanza>> {
    co_return base::fail(c.error);
  };
  EXPECT_EQ(send(text_command(chat, "e1", "secret", c.group)), SendOutcome::Failed);
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(column("e1", "send_status"), "Failed");
  published();
  auto failed = record_->of<events::MessageSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "Encryption failed: " + c.error);
  EXPECT_EQ(failed[0].review_devices, c.notice);
  // The original text travels with the failure, so it can be given back to the user.
  EXPECT_EQ(failed[0].restore_text, "secret");
  if (c.notice) {
    EXPECT_THAT(omemo_.notices, ElementsAre("omemo-send-blocked:peer@x"));
  } else {
    EXPECT_TRUE(omemo_.notices.empty());
  }
}

// The notice needs both conditions, a one-to-one chat and no eligible devices. The second case
// changes the chat and the third the error, and either change is enough to suppress it.
INSTANTIATE_TEST_SUITE_P(Chats, SendSealTest,
                         ::testing::Values(SealFailureCase{false, "no eligible devices", true},
                                           SealFailureCase{true, "no eligible devices", false},
                                           SealFailureCase{false, "bundle fetch failed", false}));

TEST_F(SendFlowTest, WithoutOmemoOnlyPlaintextChatsGoOut) {
  use_omemo_ = false;
  // This chat asks for encryption and the peer chat is plaintext, so the missing OMEMO side stops
  // the first and lets the second pass.
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'locked@x', 'omemo2')");
  row("locked@x", "n1", SendStatus::Queued);
  row(kPeer, "p1", SendStatus::Queued);
  EXPECT_EQ(send(text_command("locked@x", "n1", "secret")), SendOutcome::Failed);
  EXPECT_EQ(send(text_command(kPeer, "p1", "open")), SendOutcome::Sent);
  EXPECT_EQ(pushed().size(), 1u);
  published();
  EXPECT_EQ(record_->of<events::MessageSendFailed>().at(0).message,
            "Encryption failed: not connected; cannot encrypt");
}

TEST_F(SendFlowTest, GroupMessageWithBodyAnnouncesItAndResolvesEveryMention) {
  row(kRoom, "g1", SendStatus::Queued);
  // The two inserts give "ann" a real address and an occupant id, which the resolver has to join
  // through the nick.
  exec(
      "INSERT INTO muc_occupants (account, room_jid, nick, real_jid) VALUES (?1, ?2, 'ann',"
      " 'ann@x')",
      std::string(kRoom));
  exec(
      "INSERT INTO muc_occupant_identifiers (account, room_jid, occupant_id, nicks_json)"
      " VALUES (?1, ?2, 'occ-ann', '[\"ann\"]')",
      std::string(kRoom));
  auto command = text_command(kRoom, "g1", "ann and ghost", true);
  command.mentions = {MentionSpec{MentionSpec::Text{"ann"}},
                      MentionSpec{MentionSpec::Text{"ghost"}}};
  const SendContext ctx = context();
  auto mentions = block(resolve_mentions(ctx, command));
  ASSERT_EQ(mentions.size(), 2u);
  using Individual = tessarin_proto::engine::outbound::ResolvedMention::Individual;
  EXPECT_EQ(std::get<Individual>(mentions[0].value),
            (Individual{"ann", "occ-ann", xmpp::BareJid::parse("ann@x").value()}));
  // An unknown nick is kept with the nick alone instead of being dropped, so two mentions in the
  // command remain two in the result.
  EXPECT_EQ(std::get<Individual>(mentions[1].value), (Individual{"ghost", std::nullopt, {}}));

  EXPECT_EQ(send(command), SendOutcome::Sent);
  ASSERT_EQ(pushed().size(), 1u);
  // A group message has no MessageReceived here, unlike the one-to-one sends; MucBodySent
  // announces its body instead.
  EXPECT_THAT(published(), ElementsAre("MessageSendStatusUpdated", "MucBodySent"));
  EXPECT_EQ(record_->of<events::MucBodySent>()[0].room_jid, kRoom);
}

TEST_F(SendFlowTest, MediaIsClaimedAndHandedToTheSessionWithTheRoomNick) {
  row(kRoom, "img", SendStatus::Queued, 100, MessageType::Image);
  SendMessageCommand command = text_command(kRoom, "img", "", true);
  command.content = {OutgoingMessageContent::Image{{.file_path = "/tmp/a.png"}}};
  // Set to Failed so that the outcome returned below can be traced to the actor.
  actor_.media_outcome = SendOutcome::Failed;
  EXPECT_EQ(send(command), SendOutcome::Failed);
  EXPECT_THAT(actor_.media, ElementsAre("me-nick|img"));
  // The flow claims the row and leaves it at Processing even though the hand-off reported a
  // failure; the status after that is up to the session.
  EXPECT_EQ(column("img", "send_status"), "Processing");
  EXPECT_THAT(published(), ElementsAre("MessageSendStatusUpdated"));
}

TEST_F(SendFlowTest, TranslationsOfALegacyChatFollowTheSentMessage) {
  exec("INSERT INTO chat_encryption (account, chat_id, mode) VALUES (?1, 'old@x', 'omemo_legacy')");
  row("old@x", "t1", SendStatus::Queued);
  omemo_.devices = 1;
  auto command = text_command("old@x", "t1", "Hallo");
  command.translations = {{.lang = "en", .body = "Hello"}, {.lang = "fr", .body = "Salut"}};
  const SendContext ctx = context();
  // This calls send_message, not the fixture's send: the follow-ups are added around send_one,
  // which handles a single message.
  EXPECT_EQ(block(send_message(ctx, command)), SendOutcome::Sent);
  auto stanzas = pushed();
  // One main stanza and one for each of the two translations, in the order they have in the
  // command.
  ASSERT_EQ(stanzas.size(), 3u);
  EXPECT_EQ(stanzas[0].tracked->command.local_id.str(), "t1");
  EXPECT_TRUE(stanzas[0].tracked->command.translations.size() == 2);
  // The tracked command keeps its translations, but the main stanza does not carry them on the
  // wire.
  EXPECT_EQ(stanzas[0].stanza.child("translation", "urn:xmpp:langtrans"), nullptr);
  for (int i : {1, 2}) {
    const auto& follow_up = stanzas[i];
    EXPECT_TRUE(follow_up.tracked->command.local_id.str().starts_with("translation-"));
    // The text travels encrypted, so a follow-up has no plain body that a client could show as a
    // message.
    EXPECT_EQ(follow_up.stanza.child("body", xmpp::ns::kClient), nullptr);
    EXPECT_NE(follow_up.stanza.child("encrypted", "urn:xmpp:omemo:2"), nullptr);
  }
  EXPECT_EQ(stanzas[1].tracked->command.content.text(), "Hello");
  EXPECT_EQ(stanzas[2].tracked->command.content.text(), "Salut");
  // Both follow-ups point at the main message, not at each other.
  EXPECT_THAT(omemo_.fastened_targets, ElementsAre("t1", "t1"));

  // A main message that does not go out gets no follow-up.
  row("old@x", "t2", SendStatus::Pending);
  auto pending = text_command("old@x", "t2", "Noch");
  pending.translations = command.translations;
  // The Pending row defers the main message. The queue was emptied by the earlier read, so
  // anything found in it now would be a stray follow-up.
  EXPECT_EQ(block(send_message(ctx, pending)), SendOutcome::Deferred);
  EXPECT_TRUE(pushed().empty());
}

TEST_F(SendFlowTest, TheFollowUpCarriesOnlyTheTranslation) {
  auto main = text_command(kPeer, "m", "Hallo");
  // The main command is filled with a reply, a mention, a target and a translation so that the
  // checks can show them being cleared.
  main.reply = {.id = "r", .text = "q", .sender = "s", .participant = "p@x"};
  main.mentions = {MentionSpec{MentionSpec::Text{"a"}}};
  main.attach_to = "target";
  main.lang = "de";
  main.translations = {{.lang = "en", .body = "Hello"}};
  const auto follow_up = fastening_command(main, main.translations[0]);
  // The new id keeps the follow-up apart from the main message when sends are tracked.
  EXPECT_NE(follow_up.local_id, main.local_id);
  EXPECT_EQ(follow_up.content.text(), "Hello");
  EXPECT_EQ(follow_up.reply, tessarin_core::controller::ReplyContext{});
  EXPECT_TRUE(follow_up.mentions.empty() && follow_up.translations.empty());
  EXPECT_FALSE(follow_up.attach_to || follow_up.link_metadata);
  // The language stays that of the main message, "de", although the content is the English
  // translation.
  EXPECT_EQ(follow_up.lang, "de");
  EXPECT_EQ(follow_up.chat_id, main.chat_id);
}

}  // namespace send_test
}  // namespace
}  // namespace tessarin_test::proto
