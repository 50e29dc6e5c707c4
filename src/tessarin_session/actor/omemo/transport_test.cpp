/*
 * Drives the OMEMO transport that omemo_transport builds from a connected actor, while the test
 * holds the receiving end of the outbound channel. An IQ test runs in a fixed order: start the
 * operation, read the queued stanza, feed an answer back as an inbound stanza, then collect the
 * result. The answer has to come after the read, because the IQ id it must repeat is known only
 * from the queued stanza. Operations run on the session's loop and the test thread polls their
 * shared result slots through the actor. The sealing test also writes chat modes to the test
 * database.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/manager/pubsub.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace transport_test {

using tessarin_core::connection::ConnectedSession;
using tessarin_crypto::omemo::manager::IqKind;
using tessarin_proto::transport::OutboundItem;
using tessarin_proto::transport::XmppSender;
using State = tessarin_core::connection::ConnectionState;

constexpr std::string_view kOwn = "tr@x.example";

xmpp::Element parse_xml(const std::string& xml) {
  return xmpp::Element::parse(xml).value();
}

// A connected session whose owner task queue the test reads.
class TransportTest : public ::testing::Test {
 protected:
  // Splits one channel between the two sides: the actor gets the sender and the test keeps the
  // receiver. A transport needs both the sender and the Connected state, so both are set in one
  // actor call.
  TransportTest() {
    auto [sender, outbound] = XmppSender::channel();
    outbound_.emplace(std::move(outbound));
    session_.on_actor([sender = sender](XmppActor& actor) {
      actor.conn.sender = sender;
      actor.set_state(State{State::Connected{
          ConnectedSession{.bare_jid = std::string(kOwn), .full_jid = std::string(kOwn) + "/a"}}});
    });
  }

  std::optional<omemo::ActorOmemoTransport> made() {
    return session_.on_actor([](XmppActor& actor) { return omemo::omemo_transport(actor); });
  }
  // A transport that outlives the operations the test starts on it (they borrow it).
  omemo::ActorOmemoTransport* transport() {
    // Each transport has its own heap allocation, so the raw pointers handed out earlier stay
    // valid when the vector grows.
    transports_.push_back(std::make_unique<omemo::ActorOmemoTransport>(made().value()));
    return transports_.back().get();
  }

  // Runs the task on the session's loop; the result is read on that loop too.
  template <class T>
  std::shared_ptr<std::optional<T>> start(rt::Task<T> task) {
    // The slot is shared between the running task and the test. It stays empty until the task
    // ends, which is what finished polls for.
    auto out = std::make_shared<std::optional<T>>();
    rt::spawn_detached(session_.executor(), rt::detail::block_on_keep(std::move(task), out));
    return out;
  }
  template <class T>
  T finished(const std::shared_ptr<std::optional<T>>& out) {
    // The check runs through on_actor, on the loop that fills the slot, so the test thread does
    // not read it while it is being written.
    EXPECT_TRUE(rt::test_support::eventually(
        [&] { return session_.on_actor([&](XmppActor&) { return out->has_value(); }); }));
    // Moves the result out, so a slot is meant to be collected once.
    return session_.on_actor([&](XmppActor&) { return std::move(**out); });
  }

  // The next stanza the transport queued.
  xmpp::Element written() {
    // Blocks the test thread for at most 20 seconds. On a timeout the caller gets an empty
    // element, so the test goes on to its own expectations instead of reading an empty optional.
    auto item = outbound_->blocking_receive_for(std::chrono::seconds(20));
    EXPECT_TRUE(item.has_value());
    if (!item) return xmpp::Element();
    return std::get<OutboundItem::Stanza>(item->value).stanza;
  }
  // Hands the XML to the session as a stanza that came in from the stream. For an IQ, the id has
  // to be the one read from written, or the pending request is not matched.
  void answer(const std::string& xml) {
    ASSERT_TRUE(session_.send(messages::InterceptInboundStanza{parse_xml(xml)}).has_value());
  }

  test_support::SessionHarness session_;
  // Optional so that a test can reset it, which drops the receiver and closes the channel under a
  // live sender.
  std::optional<rt::mpsc::Receiver<OutboundItem>> outbound_;
  std::vector<std::unique_ptr<omemo::ActorOmemoTransport>> transports_;
};

TEST_F(TransportTest, IsMadeOnlyForAUsableConnection) {
  ASSERT_TRUE(made().has_value());
  EXPECT_EQ(made()->account, kOwn);
  // Poisoning the current epoch is enough to refuse a transport, even though the state is still
  // Connected and the sender is present.
  session_.on_actor([](XmppActor& actor) { actor.poisoned_epoch = actor.epoch; });
  EXPECT_FALSE(made().has_value());
  session_.on_actor([](XmppActor& actor) {
    // The poison is lifted first, so the next refusal can come only from the missing sender.
    actor.poisoned_epoch.reset();
    actor.conn.sender.reset();
  });
  EXPECT_FALSE(made().has_value());
  session_.on_actor([](XmppActor& actor) { actor.set_state(State{State::Suspended{}}); });
  EXPECT_FALSE(made().has_value());
}

TEST_F(TransportTest, IqGoesToTheOwnServiceUnlessAnotherEntityIsNamed) {
  struct Addressing {
    std::optional<std::string> target;
    // The expected `to` attribute; none means that the IQ must carry no `to` at all.
    std::optional<std::string> to;
  };
  const Addressing cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(kOwn), std::nullopt},
      {"TR@x.example", std::string(kOwn)},
      {"peer@y.example", "peer@y.example"},
  };
  for (const auto& c : cases) {
    auto sent = start(transport()->iq(c.target, parse_xml("<pubsub xmlns='p'/>"), IqKind::Get));
    const xmpp::Element iq = written();
    EXPECT_EQ(iq.attr("type"), std::optional<std::string_view>("get"));
    EXPECT_EQ(iq.attr("to").has_value(), c.to.has_value()) << c.target.value_or("(none)");
    if (c.to) {
      EXPECT_EQ(iq.attr("to"), std::optional<std::string_view>(*c.to));
    }
    EXPECT_TRUE(std::string(iq.attr("id").value_or("")).starts_with("omemo-"));
    // The answer names the entity that was asked as its sender. An IQ without `to` goes to the own
    // account's service, whose answer may leave `from` out.
    const std::string from = c.to ? " from='" + *c.to + "'" : "";
    answer("<iq xmlns='jabber:client' type='result' id='" + std::string(*iq.attr("id")) + "'" +
           from + "><pubsub xmlns='p'><items/></pubsub></iq>");
    auto result = finished(sent);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(result->has_value());
    // The caller receives the payload inside the answer, not the surrounding iq element.
    EXPECT_EQ((*result)->name(), "pubsub");
  }
  // "a@@b" does not parse as a JID, so the call ends with an error that quotes the target, and the
  // queue is checked to be still empty.
  auto refused = finished(start(transport()->iq("a@@b", parse_xml("<x xmlns='p'/>"), IqKind::Set)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("invalid OMEMO target 'a@@b': "));
  EXPECT_FALSE(outbound_->try_receive().has_value());
}

TEST_F(TransportTest, ErrorAnswersCarryTheEngineMarkers) {
  struct Answer {
    std::string conditions;
    bool absent = false;
    bool precondition = false;
  };
  // The pubsub-specific condition accompanies a general stanza error condition, so the cases
  // append it to one instead of sending it alone.
  const std::string precondition =
      "<precondition-not-met xmlns='http://jabber.org/protocol/pubsub#errors'/>";
  // The two markers exclude each other. When item-not-found and precondition-not-met arrive
  // together, as in the third case, the answer counts as an absent node only; forbidden gets
  // neither marker.
  const Answer cases[] = {
      {"<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>", true, false},
      {"<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>" + precondition, false, true},
      {"<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>" + precondition, true, false},
      {"<forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>", false, false},
  };
  namespace manager = tessarin_crypto::omemo::manager;
  for (const auto& c : cases) {
    auto sent = start(transport()->iq(std::nullopt, parse_xml("<pubsub xmlns='p'/>"), IqKind::Set));
    const xmpp::Element iq = written();
    answer("<iq xmlns='jabber:client' type='error' id='" + std::string(*iq.attr("id")) +
           "'><error type='cancel'>" + c.conditions + "</error></iq>");
    auto result = finished(sent);
    ASSERT_FALSE(result);
    EXPECT_EQ(manager::is_absent_node(result.error()), c.absent) << c.conditions;
    EXPECT_EQ(manager::is_precondition_not_met(result.error()), c.precondition) << c.conditions;
    // The marker's text leads; the answer stays in the chain.
    if (c.absent) {
      EXPECT_EQ(result.error().message(), "pubsub node does not exist");
    }
    // A marked error has at least two links, the marker and the server's answer below it. An
    // unmarked one may be the answer alone.
    EXPECT_GE(result.error().chain().size(), c.absent || c.precondition ? 2u : 1u);
  }
}

TEST_F(TransportTest, SubscribeNamesTheOwnJidAndIgnoresTheAnswer) {
  auto sent = start(transport()->subscribe("peer@y.example", "urn:xmpp:omemo:2:devices"));
  const xmpp::Element iq = written();
  EXPECT_EQ(iq.attr("to"), std::optional<std::string_view>("peer@y.example"));
  EXPECT_TRUE(std::string(iq.attr("id").value_or("")).starts_with("omemo-sub-"));
  const xmpp::Element* subscribe = iq.child("pubsub", "http://jabber.org/protocol/pubsub")
                                       ->child("subscribe", "http://jabber.org/protocol/pubsub");
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(subscribe->attr("jid"), std::optional<std::string_view>(kOwn));
  EXPECT_EQ(subscribe->attr("node"), std::optional<std::string_view>("urn:xmpp:omemo:2:devices"));
  answer("<iq xmlns='jabber:client' type='error' from='peer@y.example' id='" +
         std::string(*iq.attr("id")) +
         "'><error type='auth'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
         "</iq>");
  // The server answered with forbidden, yet the operation succeeds.
  EXPECT_TRUE(finished(sent));
  // A target that cannot be parsed is still an error; only what the server answers is disregarded.
  auto refused = finished(start(transport()->subscribe("a@@b", "n")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("invalid subscribe target 'a@@b': "));
}

TEST_F(TransportTest, MessageCarriesThePayloadAndTheStoreHintUntilTheOwnerTaskEnds) {
  // One transport serves both sends, so the second one uses a sender taken while the channel was
  // still open.
  auto* kept = transport();
  // Finishes without any answer being fed in: a message is done once it is queued.
  ASSERT_TRUE(finished(start(kept->message("peer@y.example/phone", parse_xml("<p xmlns='q'/>")))));
  const xmpp::Element message = written();
  EXPECT_EQ(message.to_string(),
            "<message xmlns=\"jabber:client\" type=\"chat\" to=\"peer@y.example/phone\">"
            "<p xmlns=\"q\"/><store xmlns=\"urn:xmpp:hints\"/></message>");
  // Dropping the receiver looks to the sender like the owner task ending, so the next send has to
  // fail rather than vanish silently.
  outbound_.reset();
  auto gone = finished(start(kept->message("peer@y.example", parse_xml("<p xmlns='q'/>"))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "xmpp owner task gone");
}

TEST_F(TransportTest, SealChatSealsOnlyOneToOneChatsOfOmemoTwo) {
  const std::string chat_state = "<active xmlns='http://jabber.org/protocol/chatstates'/>";
  // Each stanza misses one condition for sealing: a groupchat, a presence, a message without
  // recipient, a peer for whom this test stores no chat mode, and a peer set to the legacy mode.
  // They must come back unchanged.
  const std::string untouched[] = {
      "<message xmlns='jabber:client' type='groupchat' to='room@muc.y'>" + chat_state +
          "</message>",
      "<presence xmlns='jabber:client' to='peer@y.example'/>",
      "<message xmlns='jabber:client' type='chat'>" + chat_state + "</message>",
      "<message xmlns='jabber:client' type='chat' to='plain@y.example/r'>" + chat_state +
          "</message>",
      "<message xmlns='jabber:client' type='chat' to='legacy@y.example'>" + chat_state +
          "</message>",
  };
  // The mode is stored under the own account and the peer's bare JID, and has to be in place
  // before the stanzas are sealed.
  auto pool = test_support::database();
  rt::test_support::block_on(test_support::database_loop().executor(),
                             tessarin_crypto::omemo::store::SignalStore::set_chat_mode(
                                 pool, std::string(kOwn), "legacy@y.example", "omemo_legacy"))
      .value();
  for (const auto& xml : untouched) {
    auto sealed = finished(start(transport()->seal_chat(parse_xml(xml))));
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(*sealed, parse_xml(xml)) << xml;
  }
  // OMEMO 2 without an own identity cannot seal: the stanza is refused, never sent in the clear.
  rt::test_support::block_on(test_support::database_loop().executor(),
                             tessarin_crypto::omemo::store::SignalStore::set_chat_mode(
                                 pool, std::string(kOwn), "two@y.example", "omemo2"))
      .value();
  auto refused = finished(start(transport()->seal_chat(
      parse_xml("<message xmlns='jabber:client' type='chat' to='two@y.example'>" + chat_state +
                "</message>"))));
  EXPECT_FALSE(refused);
}

}  // namespace transport_test
}  // namespace
}  // namespace tessarin_session::actor
