/*
 * Drives the chat-action handlers through a real actor whose outgoing stream is a channel that the
 * test reads. A test sends a request with ask() or start(), then checks the reply, the queued
 * stanzas, the published events and the database rows. Until connect() hands the actor a sender,
 * the session counts as offline. Reading stanzas consumes them, so a check covers just what was
 * queued since the previous read. Database rows are reached through one shared accessor, so the
 * tests that store messages or chat modes use contacts and message ids of their own.
 */
#include "tessarin_session/actor/handlers/chat_actions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace chat_actions_test {

namespace events = tessarin_proto::events;
using tessarin_core::connection::ConnectedSession;
using tessarin_core::models::ChatId;
using tessarin_proto::transport::OutboundItem;
using tessarin_proto::transport::XmppSender;
using xmpp::xep::chat_states::ChatState;
using State = tessarin_core::connection::ConnectionState;

// Meant for literals that are known to parse: the result is unwrapped with no error path.
ChatId chat_id(const std::string& jid) {
  return ChatId::from_str(jid).value();
}

// The account row goes in first, and OR IGNORE lets a test store several messages under one
// account. ASSERT_TRUE in a helper leaves only the helper, so after a failed insert the test is
// marked failed but still runs on.
void store_message(const std::string& account, tessarin_core::models::XmppMessage message) {
  test_support::exec("INSERT OR IGNORE INTO accounts (jid) VALUES ('" + account + "')");
  // Blocking until the work is done is what lets the closure borrow `account` and `message` by
  // reference.
  auto stored = rt::test_support::block_on(
      test_support::database_loop().executor(),
      test_support::database().run([&](SQLite::Database& db) -> base::Result<bool> {
        return tessarin_data::db::message::insert_message(db, account, message);
      }));
  // Two conditions: the database call succeeded, and the insert itself returned true.
  ASSERT_TRUE(stored && *stored);
}

// Stores the encryption mode of one chat for one account, and must run before the request under
// test. With "omemo2" and an account that has no identity, sealing fails on purpose;
// "omemo_legacy" serves the refusal of live locations.
void set_chat_mode(const std::string& account, const std::string& chat, const std::string& mode) {
  auto set = rt::test_support::block_on(test_support::database_loop().executor(),
                                        tessarin_crypto::omemo::store::SignalStore::set_chat_mode(
                                            test_support::database(), account, chat, mode));
  ASSERT_TRUE(set);
}

// A trust decision about one OMEMO 2 key of `subject`.
tessarin_proto::trust_message::KeyOwnerClaim trust_claim(std::string subject = "peer@y.example") {
  std::vector<std::uint8_t> key(33, 0x2a);
  key[0] = 0x05;
  return {.subject = std::move(subject), .identity_key = std::move(key)};
}

// A session connected as `own`, whose owner task queue the test reads; or offline.
class ChatActionsTest : public ::testing::Test {
 protected:
  explicit ChatActionsTest(std::string own = "acts@x.example") : own_(std::move(own)) {
    // The setting outlives a single session, so it is set here to keep a test from depending on
    // what ran before it.
    tessarin_core::settings::set_send_typing_notifications(true);
  }

  // Plays the part of a login: the actor gets the sending end of a channel and a Connected state,
  // while the fixture keeps the receiving end. The handlers for chat states, attention and
  // corrections look at conn.sender and not at the state, so it is the sender that ends their "not
  // connected" replies.
  void connect() {
    auto [sender, outbound] = XmppSender::channel();
    outbound_.emplace(std::move(outbound));
    session_.on_actor([own = own_, sender = sender](XmppActor& actor) {
      actor.conn.sender = sender;
      actor.set_state(
          State{State::Connected{ConnectedSession{.bare_jid = own, .full_jid = own + "/a"}}});
    });
  }

  template <class M>
  messages::SimpleResponse ask(M message) {
    // Blocks the test thread until the handler has answered. A handler that itself waits for
    // something the test must supply, such as an IQ result, would never finish this way and needs
    // start(). A missing reply is recorded as a failure and turned into a response that no
    // comparison here expects.
    auto reply = session_.send(std::move(message));
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : messages::SimpleResponse::failure("no reply");
  }

  // Sends without blocking the test thread; the reply is read on the session's loop.
  template <class M>
  auto start(M message) {
    auto sending = session_.address().send(std::move(message));
    using T = typename decltype(sending)::value_type;
    // The slot is shared between the detached task and the test, so it stays valid whichever of
    // the two lets go first.
    auto out = std::make_shared<std::optional<T>>();
    rt::spawn_detached(session_.executor(), rt::detail::block_on_keep(std::move(sending), out));
    return out;
  }
  template <class T>
  bool finished(const std::shared_ptr<std::optional<T>>& out) {
    // The slot is filled on the session's loop, so it is read there too, which avoids a race with
    // the test thread. True means that an answer arrived, not that it was a success.
    return rt::test_support::eventually(
        [&] { return session_.on_actor([&](XmppActor&) { return out->has_value(); }); });
  }

  // Every stanza queued so far, as XML.
  std::vector<std::string> written() {
    // Takes what is in the channel without waiting and drops items that are not stanzas. That is
    // enough after ask() when the handler queues its stanza before replying. A correction replies
    // first and sends later, so there the test must wait for an event before an empty result means
    // anything.
    std::vector<std::string> all;
    if (!outbound_) return all;
    while (auto item = outbound_->try_receive()) {
      if (auto* stanza = std::get_if<OutboundItem::Stanza>(&item->value)) {
        all.push_back(stanza->stanza.to_string());
      }
    }
    return all;
  }
  std::string next_written() {
    // Waits up to 20 seconds, for stanzas queued after the reply. When none comes, the placeholder
    // text makes the caller's search fail with something readable. Needs connect() first, since
    // the receiver is used unchecked, and expects the next item to be a stanza.
    auto item = outbound_->blocking_receive_for(std::chrono::seconds(20));
    if (!item) return "(nothing)";
    return std::get<OutboundItem::Stanza>(item->value).stanza.to_string();
  }

  std::string own_;
  test_support::SessionHarness session_;
  // Empty until connect(), which is how written() copes with a session that was never online.
  std::optional<rt::mpsc::Receiver<OutboundItem>> outbound_;
};

// Reactions and displayed markers are missing from this list because both are accepted offline: a
// reaction is queued, and a marker still moves the read boundary.
TEST_F(ChatActionsTest, WithoutASessionNothingIsSentNorKeptForLater) {
  const ChatId peer = chat_id("peer@y.example");
  const std::vector<messages::SimpleResponse> replies = {
      ask(messages::EditTextMessage{.chat = peer, .message_id = "m1", .text = "new"}),
      ask(messages::RetractMessage{.chat = peer, .message_id = "m1"}),
      ask(messages::ModerateMessage{.chat = peer, .message_id = "m1"}),
      ask(messages::SetChatState{.chat = peer.str(), .state = ChatState::Composing}),
      ask(messages::SendAttention{.jid = peer.str()}),
      ask(messages::SendLiveLocationUpdate{.chat = peer, .session_id = "s"}),
      ask(messages::SendLiveLocationStop{.chat = peer, .session_id = "s"}),
      ask(messages::SendTrustMessage{.recipient = peer.str(), .claims = {trust_claim()}}),
  };
  for (const auto& reply : replies) {
    EXPECT_EQ(reply, messages::SimpleResponse::failure("not connected"));
  }
  // The channel exists only from here on, so a request that had been kept back would show up in it
  // now.
  connect();
  EXPECT_TRUE(written().empty());
}

TEST_F(ChatActionsTest, ChatStatesSkipRepeatsAndKeepRoomsToOneEveryFiveSeconds) {
  connect();
  // Lists the states sent since the last call, in order, since written() drains the channel. The
  // opening bracket keeps "active" from matching inside "inactive", and the trailing space
  // requires the whole element name followed by an attribute.
  const auto sent_states = [&] {
    std::vector<std::string> states;
    for (const auto& xml : written()) {
      for (const char* state : {"active", "composing", "gone", "inactive", "paused"}) {
        if (xml.find("<" + std::string(state) + " ") != std::string::npos) states.push_back(state);
      }
    }
    return states;
  };
  // A suppressed state is answered with ok just like a sent one, so the reply cannot tell them
  // apart; only sent_states() can.
  const auto set = [&](const std::string& chat, bool group, ChatState state) {
    EXPECT_EQ(ask(messages::SetChatState{.chat = chat, .is_group = group, .state = state}),
              messages::SimpleResponse::ok());
  };
  set("one@y.example", false, ChatState::Composing);
  set("one@y.example", false, ChatState::Composing);
  set("one@y.example", false, ChatState::Paused);
  set("one@y.example", false, ChatState::Composing);
  set("one@y.example", false, ChatState::Gone);
  // Five requests give four stanzas: the second Composing equals the last state and is dropped.
  // The others leave within moments of each other, because the time gap applies to rooms alone.
  EXPECT_EQ(sent_states(), (std::vector<std::string>{"composing", "paused", "composing", "gone"}));

  // Gone is never sent to a room and returns before an entry is made. The Composing after it is
  // therefore the first state for this room, and no earlier send time holds it back.
  const std::string room = "room@muc.y.example";
  set(room, true, ChatState::Gone);
  set(room, true, ChatState::Composing);
  // The last one went out 3 s ago, then 5 s ago.
  const auto sent_ago = [&](std::uint64_t seconds) {
    // Moves the recorded send time back instead of sleeping. The entry belongs to the actor, so it
    // is changed on the actor's loop.
    session_.on_actor([&](XmppActor& actor) {
      actor.chat_states.entries[room].last_sent_at =
          static_cast<std::uint64_t>(tessarin_core::time::now_unix()) - seconds;
    });
  };
  // The handler holds a state back while now <= last_sent_at + 4. With 3 seconds the test is 3 <=
  // 4, so Paused is dropped, and it would still be if the clock moved on by one second before the
  // handler ran.
  sent_ago(3);
  set(room, true, ChatState::Paused);
  // Now 5 <= 4 is false and the state goes out. The dropped attempt did not touch last_state,
  // which is still Composing, so this Paused does not count as a repeat.
  sent_ago(5);
  set(room, true, ChatState::Paused);
  EXPECT_EQ(sent_states(), (std::vector<std::string>{"composing", "paused"}));
  EXPECT_NE(session_.on_actor([](XmppActor& a) { return a.chat_states.entries.size(); }), 0u);

  // A room that refused chat states under its rate policy gets none while muted.
  session_.on_actor([&](XmppActor& actor) {
    // The mute ends at a point in time: states are dropped while now is below it, here for the
    // next 100 seconds.
    actor.chat_states.entries[room].muted_until =
        static_cast<std::uint64_t>(tessarin_core::time::now_unix()) + 100;
  });
  // Ten seconds are past the room gap, and Active differs from the recorded Paused, so the mute is
  // the one rule left that can hold this state back.
  sent_ago(10);
  set(room, true, ChatState::Active);
  EXPECT_TRUE(sent_states().empty());

  // Switched off: every state succeeds and none is sent.
  tessarin_core::settings::set_send_typing_notifications(false);
  set("two@y.example", false, ChatState::Composing);
  // Restored before the check, so that a failing expectation cannot leave the setting off for
  // later tests.
  tessarin_core::settings::set_send_typing_notifications(true);
  EXPECT_TRUE(sent_states().empty());
}

TEST_F(ChatActionsTest, AChatStateThatCannotBeSealedIsDroppedAndCountsAsSent) {
  connect();
  // The mode demands encryption, but the account has no OMEMO identity, so sealing has to fail.
  set_chat_mode(own_, "sealed@y.example", "omemo2");
  const messages::SetChatState composing{.chat = "sealed@y.example", .state = ChatState::Composing};
  EXPECT_EQ(ask(composing), messages::SimpleResponse::failure("encrypt failed"));
  // The handler records the state before it tries to seal. The same request again is thus taken
  // for a repeat and answered with ok, though nothing ever went out.
  EXPECT_EQ(ask(composing), messages::SimpleResponse::ok());
  // The stanza is built before the sealing step, so a malformed address is reported as such and
  // not as an encryption failure.
  EXPECT_EQ(ask(messages::SetChatState{.chat = "not a jid@@", .state = ChatState::Paused}),
            messages::SimpleResponse::failure("invalid chat"));
  EXPECT_TRUE(written().empty());
}

TEST_F(ChatActionsTest, ATrustMessageThatCannotBeSealedIsNeverSent) {
  connect();
  using messages::SendTrustMessage;
  using messages::SimpleResponse;
  // This account has no OMEMO identity of its own yet: nothing can seal the claims.
  EXPECT_EQ(ask(SendTrustMessage{.recipient = own_, .claims = {trust_claim(own_)}}),
            SimpleResponse::failure("encrypt failed"));
  EXPECT_EQ(ask(SendTrustMessage{.recipient = "peer@y.example", .claims = {trust_claim()}}),
            SimpleResponse::failure("encrypt failed"));
  // The recipient is only read once the claims are sealed.
  EXPECT_EQ(ask(SendTrustMessage{.recipient = "not a jid@@", .claims = {trust_claim()}}),
            SimpleResponse::failure("encrypt failed"));
  // No claims: nothing to tell.
  EXPECT_EQ(ask(SendTrustMessage{.recipient = own_}), SimpleResponse::ok());
  // A stream already given up makes no transport.
  session_.on_actor([](XmppActor& actor) { actor.poisoned_epoch = actor.epoch; });
  // The same request as the first one in this test, now with another answer: the missing transport
  // is noticed before any sealing. The sender is still set, which is why the reply is not "not
  // connected".
  EXPECT_EQ(ask(SendTrustMessage{.recipient = own_, .claims = {trust_claim(own_)}}),
            SimpleResponse::failure("XMPP transport unavailable"));
  EXPECT_TRUE(written().empty());
}

TEST_F(ChatActionsTest, AttentionGoesOutAsAHeadlineWithItsOwnId) {
  connect();
  // The address is refused while the stanza is being built, so nothing enters the channel.
  EXPECT_EQ(ask(messages::SendAttention{.jid = "@@"}),
            messages::SimpleResponse::failure("invalid attention target"));
  EXPECT_EQ(ask(messages::SendAttention{.jid = "peer@y.example"}), messages::SimpleResponse::ok());
  // Had the refused request queued something, it would be the stanza read here, and the checks
  // below would not find their attributes.
  const std::string xml = next_written();
  EXPECT_NE(xml.find("type=\"headline\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("id=\"attn-"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<attention xmlns=\"urn:xmpp:attention:0\"/>"), std::string::npos) << xml;
}

TEST_F(ChatActionsTest, LiveLocationIsRefusedWhereOnlyLegacyOmemoProtectsTheChat) {
  connect();
  set_chat_mode(own_, "legacy@y.example", "omemo_legacy");
  // The refusal depends on the chat's stored mode, not on the connection, which is up at this
  // point.
  EXPECT_EQ(
      ask(messages::SendLiveLocationStop{.chat = chat_id("legacy@y.example"), .session_id = "s1"}),
      messages::SimpleResponse::failure("live location needs OMEMO 2"));
  EXPECT_TRUE(written().empty());
  // No mode was stored for this room, so the update is sent with its element readable in the
  // stanza. Setting is_group is what makes the type "groupchat" instead of a one-to-one message.
  EXPECT_EQ(ask(messages::SendLiveLocationUpdate{.chat = chat_id("room@muc.y.example"),
                                                 .session_id = "s2",
                                                 .latitude = 1.5,
                                                 .longitude = 2.5,
                                                 .is_group = true}),
            messages::SimpleResponse::ok());
  const std::string xml = next_written();
  EXPECT_NE(xml.find("type=\"groupchat\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("to=\"room@muc.y.example\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("live-location-update"), std::string::npos) << xml;
}

TEST_F(ChatActionsTest, ACorrectionChangesTheStoredTextOnlyOnceItWasQueued) {
  connect();
  const std::string peer = "fix@y.example";
  // The row to be corrected has to exist first: the edit changes a stored message, found by its
  // id, and creates no new one for the user.
  auto original = tessarin_core::models::XmppMessage{.id = "fix-1", .chat_id = chat_id(peer)};
  original.sender_id = tessarin_core::models::MessageSender::from_str(own_).value();
  original.is_outgoing = true;
  original.text = "helo";
  original.timestamp_unix = 100;
  store_message(own_, original);

  // This ok means only that the work was started. The stanza, the database change and the event
  // follow from a detached task, which is why each is waited for below.
  EXPECT_EQ(
      ask(messages::EditTextMessage{.chat = chat_id(peer), .message_id = "fix-1", .text = "hello"}),
      messages::SimpleResponse::ok());
  const std::string xml = next_written();
  // The replace element names the message being corrected, "fix-1"; the correction itself travels
  // under a fresh id.
  EXPECT_NE(xml.find("<replace xmlns=\"urn:xmpp:message-correct:0\" id=\"fix-1\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<body>hello</body>"), std::string::npos) << xml;
  // The event is published after the database update was attempted, so once it has arrived the new
  // body can be read without a race.
  ASSERT_TRUE(session_.wait_for_events(
      [](const auto& r) { return !r.template of<events::MessageContentUpdated>().empty(); }));
  EXPECT_EQ(test_support::query_texts("SELECT body FROM messages WHERE uid = 'fix-1'"), "hello");
  // The correction's own id was noted so that the server's copy can be recognised. The count is
  // taken before the second edit, which would note another id even though its sealing fails.
  EXPECT_EQ(session_.on_actor([](XmppActor& a) { return a.send_queues.own_echo_ids.size(); }), 1u);

  // Sealing fails in an OMEMO 2 chat without an own identity: nothing is sent or stored.
  set_chat_mode(own_, peer, "omemo2");
  // Still ok, since the reply precedes the sealing; the failure reaches the user as an event.
  EXPECT_EQ(ask(messages::EditTextMessage{
                .chat = chat_id(peer), .message_id = "fix-1", .text = "hello!"}),
            messages::SimpleResponse::ok());
  ASSERT_TRUE(session_.wait_for_events(
      [](const auto& r) { return !r.template of<events::MessageSendFailed>().empty(); }));
  const auto failed = session_.events().of<events::MessageSendFailed>();
  // Only the fixed prefix is compared; the rest is the text of the sealing error.
  EXPECT_TRUE(failed[0].message.starts_with("Encryption failed: ")) << failed[0].message;
  // The task ends right after publishing the failure, so no stanza can follow later and the empty
  // channel is conclusive.
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(test_support::query_texts("SELECT body FROM messages WHERE uid = 'fix-1'"), "hello");
}

TEST_F(ChatActionsTest, ARetractionEmptiesOnlyTheOwnMessage) {
  connect();
  const std::string peer = "back@y.example";
  auto own_message = tessarin_core::models::XmppMessage{.id = "back-1", .chat_id = chat_id(peer)};
  own_message.sender_id = tessarin_core::models::MessageSender::from_str(own_).value();
  own_message.is_outgoing = true;
  own_message.text = "oops";
  store_message(own_, own_message);
  // The contact's message sits in the same chat, so sender and direction are what set the two rows
  // apart.
  auto theirs = tessarin_core::models::XmppMessage{.id = "back-2", .chat_id = chat_id(peer)};
  theirs.sender_id = tessarin_core::models::MessageSender::from_str(peer).value();
  theirs.text = "mine";
  store_message(own_, theirs);

  // A retraction stanza goes out for both ids and both are answered with ok; the difference shows
  // only in the stored rows.
  for (const char* id : {"back-1", "back-2"}) {
    EXPECT_EQ(ask(messages::RetractMessage{.chat = chat_id(peer), .message_id = id}),
              messages::SimpleResponse::ok());
    EXPECT_NE(next_written().find("<retract xmlns=\"urn:xmpp:message-retract:1\" id=\"" +
                                  std::string(id) + "\"/>"),
              std::string::npos);
  }
  // Each row reads as uid=body and rows are joined with a bar. An emptied body thus leaves
  // "back-1=", while the contact's text remains.
  EXPECT_EQ(test_support::query_texts(
                "SELECT uid || '=' || body FROM messages WHERE uid LIKE 'back-%' ORDER BY uid"),
            "back-1=|back-2=mine");
  // The bus delivers the events after the answers.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return session_.events().of<events::MessageRetracted>().size() >= 2; }));
  // The wait above accepts two or more; this catches an extra event that had already arrived.
  EXPECT_EQ(session_.events().of<events::MessageRetracted>().size(), 2u);
}

TEST(ModerationErrorText, NamesWhatTheRoomSaid) {
  using xmpp::StanzaErrorCondition;
  // Builds the answer of a server that refused the request, by default with a condition and no
  // text.
  const auto refusal = [](StanzaErrorCondition condition, xmpp::LangTexts texts = {}) {
    return ops::IqError::error_reply(xmpp::StanzaError{.condition = condition, .texts = texts});
  };
  // A timeout carries no server answer, and Conflict has no sentence of its own, so both end in
  // the general text. In the last case the first text is two blanks and is skipped; " Not you " is
  // taken with its spaces and wins over the sentence for Forbidden.
  const std::pair<ops::IqError, std::string> cases[] = {
      {ops::IqError::timed_out(), "Could not remove the message"},
      {refusal(StanzaErrorCondition::FeatureNotImplemented),
       "This group's server does not support moderation"},
      {refusal(StanzaErrorCondition::ServiceUnavailable),
       "This group's server does not support moderation"},
      {refusal(StanzaErrorCondition::Forbidden),
       "You are not allowed to moderate messages in this group"},
      {refusal(StanzaErrorCondition::ItemNotFound), "The server could not find this message"},
      {refusal(StanzaErrorCondition::Conflict), "Could not remove the message"},
      {refusal(StanzaErrorCondition::Forbidden, {{"", "  "}, {"en", " Not you "}}), " Not you "},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(handlers::moderation_error_message(error), text);
}

TEST_F(ChatActionsTest, ReadingOwnMessagesPublishesThePositionButSendsNoMarker) {
  const std::string peer = "read@y.example";
  // Both rows carry a stanza id, because the published read position refers to a message by that
  // id, as "st-1" shows below.
  auto own_message = tessarin_core::models::XmppMessage{.id = "read-1", .chat_id = chat_id(peer)};
  own_message.sender_id = tessarin_core::models::MessageSender::from_str(own_).value();
  own_message.is_outgoing = true;
  own_message.stanza_id = "st-1";
  own_message.text = "mine";
  store_message(own_, own_message);
  auto theirs = tessarin_core::models::XmppMessage{.id = "read-2", .chat_id = chat_id(peer)};
  theirs.sender_id = tessarin_core::models::MessageSender::from_str(peer).value();
  theirs.stanza_id = "st-2";
  theirs.text = "theirs";
  store_message(own_, theirs);

  // Offline: the boundary moves, nothing goes out, now or later.
  EXPECT_EQ(
      ask(messages::MarkDisplayed{.chat = chat_id(peer), .account = own_, .message_id = "read-2"}),
      messages::SimpleResponse::ok());
  // The message exists, but in another chat: the lookup is bound to the chat as well as to the id.
  EXPECT_EQ(ask(messages::MarkDisplayed{
                .chat = chat_id("other@y.example"), .account = own_, .message_id = "read-2"}),
            messages::SimpleResponse::failure("message not found"));
  EXPECT_FALSE(session_.events().of<events::ChatUnreadCountUpdated>().empty());

  connect();
  // The offline request for "read-2" must not be made up for after connecting.
  EXPECT_TRUE(written().empty());
  // start() and not ask(): the handler waits for the answer to its publish request, and this same
  // thread has to supply that answer.
  auto marking = start(
      messages::MarkDisplayed{.chat = chat_id(peer), .account = own_, .message_id = "read-1"});
  // The read position is published to the own node; the own message gets no marker.
  const std::string publish = next_written();
  EXPECT_NE(publish.find("<displayed xmlns=\"urn:xmpp:mds:displayed:0\"><stanza-id"),
            std::string::npos)
      << publish;
  EXPECT_NE(publish.find("id=\"st-1\" by=\"" + own_ + "\""), std::string::npos) << publish;
  // Skips the four characters of id=" so that the text begins with mds-, and the cut at the next
  // quote below leaves the bare id. From id="mds-7" this gives mds-7.
  const std::string id = publish.substr(publish.find("id=\"mds-") + 4);
  // The result has to carry the id of the request, or the waiting handler is not matched with it
  // and marking never finishes.
  ASSERT_TRUE(session_.send(messages::InterceptInboundStanza{
      xmpp::Element::parse("<iq xmlns='jabber:client' type='result' id='" +
                           id.substr(0, id.find('"')) + "'/>")
          .value()}));
  ASSERT_TRUE(finished(marking));
  // Read after the request has finished, so a marker sent along the way would be seen here.
  EXPECT_TRUE(written().empty());
}

TEST_F(ChatActionsTest, AnOfflineReactionIsStoredUnderTheActiveAccountAndSentOnceAfterwards) {
  // Offline there is no connected address to file the reaction under, so the account is taken from
  // the stored active one, which must be set beforehand.
  auto activated = rt::test_support::block_on(
      test_support::database_loop().executor(),
      tessarin_data::db::app_state::set_active_account(test_support::database(), own_));
  ASSERT_TRUE(activated);
  const messages::SendReaction thumbs{
      .chat = chat_id("rx@y.example"), .target = "rx-1", .emojis = {"\U0001F44D"}};
  // An empty emoji list means that the user has no reaction left on the target.
  const messages::SendReaction in_room{
      .chat = chat_id("rx-room@muc.y.example"), .target = "rx-2", .emojis = {}, .is_group = true};
  EXPECT_EQ(ask(thumbs), messages::SimpleResponse::ok());
  EXPECT_EQ(ask(in_room), messages::SimpleResponse::ok());
  ASSERT_TRUE(session_.wait_for_events(
      [](const auto& r) { return r.template of<events::MessageReactionUpdated>().size() >= 2; }));
  const std::string stored =
      "SELECT target_id || '=' || emojis_json FROM message_reactions WHERE account = '" + own_ +
      "' AND is_outgoing = 1 ORDER BY target_id";
  // The room's empty reaction leaves no row, so only "rx-1" is listed.
  EXPECT_EQ(test_support::query_texts(stored), "rx-1=[\"\U0001F44D\"]");
  // Both are queued all the same: the empty one must still be sent, so that the others drop the
  // old reaction.
  EXPECT_EQ(session_.on_actor([](XmppActor& a) { return a.send_queues.pending_reactions.size(); }),
            2u);

  // Online again, the room not joined: the one-to-one reaction goes out, the room's waits.
  connect();
  // The queue is emptied as it is handed over, so whatever is found in it afterwards was put back
  // by the handler and is not a leftover.
  session_.on_actor([](XmppActor& actor) {
    auto queued = std::exchange(actor.send_queues.pending_reactions, {});
    actor.self_addr->do_send(messages::FlushPendingReactionsResolved{{}, std::move(queued)});
  });
  const std::string xml = next_written();
  EXPECT_NE(xml.find("<reactions xmlns=\"urn:xmpp:reactions:0\" id=\"rx-1\">"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("to=\"rx@y.example\""), std::string::npos) << xml;
  EXPECT_TRUE(written().empty());
  const auto pending = session_.on_actor([](XmppActor& a) {
    std::vector<std::string> targets;
    for (const auto& r : a.send_queues.pending_reactions) targets.push_back(r.target);
    return targets;
  });
  // The room's reaction is back in the queue and not lost, ready for a later flush.
  EXPECT_EQ(pending, std::vector<std::string>{"rx-2"});
  // Still the two events from the offline requests: sending a queued reaction does not announce it
  // a second time.
  EXPECT_EQ(session_.events().of<events::MessageReactionUpdated>().size(), 2u);
}

}  // namespace chat_actions_test
}  // namespace
}  // namespace tessarin_session::actor
