/*
 * Pins down which incoming iq settles a pending request, and how pending requests and archive
 * queries end when they are cancelled. A request is registered under its id with the sending half
 * of a oneshot channel, and the test keeps the receiving half. resolve_waiter() either uses up an
 * answer, returning nothing and filling that channel, or hands the stanza back for ordinary
 * routing. The tests then look into the channel with try_receive(), which doesn't wait, so what
 * they see has been delivered by the call before it.
 */
#include "tessarin_session/actor/connection.hpp"

#include <gtest/gtest.h>

#include "xmpp/stanza.hpp"

namespace tessarin_session::actor {
namespace {

using ops::IqError;
using ops::IqOutcome;

constexpr std::string_view kOwn = "juliet@capulet.lit";

// The parse result is unwrapped without a check, so the XML given here must be well-formed.
xmpp::Element answer(std::string_view xml) {
  return xmpp::Element::parse(xml).value();
}

// Empty text stands for a missing "to" or "from" attribute, which the address rules treat
// differently from any written address.
std::optional<xmpp::Jid> jid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return xmpp::Jid::parse(text).value();
}

struct Waiting {
  rt::oneshot::Receiver<IqOutcome> rx;
};

// The sending half moves into the connection, so only the connection can settle the returned
// receiver. An id already in use is accepted and takes the place of the earlier waiter.
Waiting wait(Connection& conn, std::string id, std::string_view to) {
  auto [tx, rx] = rt::oneshot::channel<IqOutcome>();
  conn.register_waiter(std::move(id), std::move(tx), jid(to));
  return {std::move(rx)};
}

TEST(AnswersRequest, OnlyTheAddresseeAnswers) {
  const struct {
    std::string_view to;
    std::string_view from;
    bool answers;
  } cases[] = {
      // Requests to the own account: its server answers for it.
      {"", "", true},
      {"", "juliet@capulet.lit", true},
      {"", "capulet.lit", true},
      {"juliet@capulet.lit", "", true},
      {"juliet@capulet.lit", "capulet.lit", true},
      {"", "juliet@capulet.lit/balcony", false},
      {"", "montague.lit", false},
      {"", "romeo@montague.lit", false},
      // Requests to anybody else: only they answer.
      {"capulet.lit", "capulet.lit", true},
      {"capulet.lit", "", false},
      {"romeo@montague.lit", "romeo@montague.lit", true},
      {"romeo@montague.lit", "", false},
      {"romeo@montague.lit", "juliet@capulet.lit", false},
      {"romeo@montague.lit", "romeo@montague.lit/orchard", false},
      {"room@chat.lit/nick", "room@chat.lit/nick", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers_request(jid(c.to), jid(c.from), kOwn), c.answers)
        << "to=" << c.to << " from=" << c.from;
  }
}

TEST(IqWaiters, ResultsAndErrorsSettleTheirWaiter) {
  Connection conn;
  auto with_payload = wait(conn, "a", "");
  auto empty = wait(conn, "b", "romeo@montague.lit");
  auto refused = wait(conn, "c", "");
  // False means that the stanza was used up by its waiter and there is nothing left to route.
  EXPECT_FALSE(conn.resolve_waiter(
      answer("<iq xmlns='jabber:client' type='result' id='a'><query xmlns='q'/></iq>"), kOwn));
  EXPECT_FALSE(conn.resolve_waiter(
      answer("<iq xmlns='jabber:client' type='result' id='b' from='romeo@montague.lit'/>"), kOwn));
  EXPECT_FALSE(conn.resolve_waiter(
      answer("<iq xmlns='jabber:client' type='error' id='c' from='capulet.lit'><error "
             "type='cancel'><item-not-found "
             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"),
      kOwn));
  EXPECT_EQ(conn.waiter_count(), 0u);

  auto payload = with_payload.rx.try_receive();
  // Three layers are checked in turn: something arrived, it is a success, and the success carries
  // a payload element.
  ASSERT_TRUE(payload && *payload && **payload);
  EXPECT_EQ((**payload)->name(), "query");
  auto nothing = empty.rx.try_receive();
  ASSERT_TRUE(nothing && *nothing);
  // A result without a child still counts as success; only the payload is absent.
  EXPECT_FALSE(**nothing);
  auto error = refused.rx.try_receive();
  ASSERT_TRUE(error && !*error);
  EXPECT_EQ(error->error().kind(), IqError::Kind::ErrorReply);
  EXPECT_EQ(error->error().stanza_error()->condition, xmpp::StanzaErrorCondition::ItemNotFound);
  // As a general error, the reply reads as the bare name of its stanza condition.
  EXPECT_EQ(error->error().to_error().to_string(), "item-not-found");
}

TEST(IqWaiters, AForgedAnswerIsRoutedAndTheWaiterWaitsOn) {
  Connection conn;
  auto waiting = wait(conn, "ping-1", "romeo@montague.lit");
  // The first three have the right id but the wrong sender: none, another user of the own domain,
  // and the own domain itself. The fourth has the right sender but is a "set", not a result or an
  // error.
  for (std::string_view forged :
       {"<iq xmlns='jabber:client' type='result' id='ping-1'/>",
        "<iq xmlns='jabber:client' type='result' id='ping-1' from='tybalt@capulet.lit'/>",
        "<iq xmlns='jabber:client' type='error' id='ping-1' from='capulet.lit'/>",
        // A request that happens to carry the id is routed as a request.
        "<iq xmlns='jabber:client' type='set' id='ping-1' from='romeo@montague.lit'/>"}) {
    auto routed = conn.resolve_waiter(answer(forged), kOwn);
    ASSERT_TRUE(routed) << forged;
    EXPECT_EQ(routed->attr("id"), "ping-1");
  }
  // The mismatches must neither settle nor drop the waiter, or the true answer that follows would
  // find nobody waiting.
  EXPECT_FALSE(waiting.rx.try_receive());
  EXPECT_FALSE(conn.resolve_waiter(
      answer("<iq xmlns='jabber:client' type='result' id='ping-1' from='romeo@montague.lit'/>"),
      kOwn));
  auto settled = waiting.rx.try_receive();
  ASSERT_TRUE(settled && *settled);
}

TEST(IqWaiters, ReplacedRemovedAndCancelledWaitersEnd) {
  Connection conn;
  auto first = wait(conn, "x", "");
  // Same id as the line before, so this waiter replaces the first one.
  auto second = wait(conn, "x", "");
  auto removed = wait(conn, "y", "");
  conn.remove_waiter("y");
  conn.remove_waiter("never registered");
  // The answer to a removed waiter is routed like any other stanza.
  EXPECT_TRUE(
      conn.resolve_waiter(answer("<iq xmlns='jabber:client' type='result' id='y'/>"), kOwn));
  EXPECT_FALSE(removed.rx.try_receive());

  auto other = wait(conn, "w", "");
  // Two waiters are left at this point, the second "x" and "w", and both must receive this text
  // unchanged as a failure.
  conn.cancel_iq_waiters("iq cancelled: reconnect started");
  EXPECT_EQ(conn.waiter_count(), 0u);
  // The replaced waiter got nothing; the one that replaced it got the cancellation.
  EXPECT_FALSE(first.rx.try_receive());
  for (auto* waiting : {&second, &other}) {
    auto cancelled = waiting->rx.try_receive();
    ASSERT_TRUE(cancelled && !*cancelled);
    EXPECT_EQ(cancelled->error().kind(), IqError::Kind::Failed);
    EXPECT_EQ(cancelled->error().to_string(), "iq cancelled: reconnect started");
  }
  // Cancelling with no waiter registered must be harmless.
  conn.cancel_iq_waiters("nothing left");
}

TEST(MamCollectors, CancellationsAnswerWithTheirReason) {
  Connection conn;
  auto collector = [](std::string room) {
    auto [tx, rx] = rt::oneshot::channel<ops::MamOutcome>();
    return std::pair(ops::MamCollector{.tx = std::move(tx), .chat_jid = std::move(room)},
                     std::move(rx));
  };
  auto [room_a, room_a_rx] = collector("a@chat.lit");
  auto [room_b, room_b_rx] = collector("b@chat.lit");
  auto [own, own_rx] = collector("romeo@montague.lit");
  conn.insert_mam_collector("q1", std::move(room_a));
  conn.insert_mam_collector("q2", std::move(room_b));
  conn.insert_mam_collector("q3", std::move(own));
  // This collector has no sending half, so cancelling it must cope with having nobody to tell.
  conn.insert_mam_collector("silent", ops::MamCollector{.chat_jid = "a@chat.lit"});

  // Two of the four collectors are for this room, "q1" and "silent", which leaves two.
  conn.cancel_room_mam("a@chat.lit");
  EXPECT_EQ(conn.mam_collector_count(), 2u);
  auto cancelled = room_a_rx.try_receive();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::holds_alternative<ops::MamOutcome::Cancelled>(cancelled->value));

  // Unlike the room cancellation, which gives a Cancelled outcome without text, this one gives
  // Failed with the caller's message.
  conn.cancel_mam_collectors("MAM query cancelled: suspended");
  EXPECT_EQ(conn.mam_collector_count(), 0u);
  for (auto* rx : {&room_b_rx, &own_rx}) {
    auto failed = rx->try_receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<ops::MamOutcome::Failed>(failed->value).message,
              "MAM query cancelled: suspended");
  }
}

}  // namespace
}  // namespace tessarin_session::actor
