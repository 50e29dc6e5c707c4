// The session actor on its own loop with a real event bus and a real database file: its
// fields and events after construction, the small handlers, teardown, poisoning, the IQ
// waiters behind the interception, the refusals of a connection start, and the status.

#include "tessarin_session/actor/xmpp_actor.hpp"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace xmpp_actor_test {

using namespace std::chrono_literals;
using tessarin_core::connection::ConnectionPhase;
using tessarin_core::network::NetworkKind;
using tessarin_proto::events::ConnectionPhaseChanged;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using State = ConnectionState;

// The account that most tests here sign in as. It is a bare JID, without a resource, because
// connected_as appends "/phone" to it for the full JID.
constexpr std::string_view kOwn = "juliet@capulet.lit";

// Sets the process-wide network kind (and wifiOnly) for one test.
class NetworkScope {
 public:
  // The initialisers read the current kind and flag before the body overwrites them, so the
  // destructor has the earlier values to put back.
  explicit NetworkScope(NetworkKind kind, bool wifi_only = false)
      : kind_(tessarin_core::network::current()), wifi_only_(tessarin_core::settings::wifi_only()) {
    tessarin_core::network::set(kind);
    tessarin_core::settings::set_wifi_only(wifi_only);
  }
  // Runs on an early return from a failed ASSERT too, so one test's network setting does not reach
  // the next test in the same process.
  ~NetworkScope() {
    tessarin_core::network::set(kind_);
    tessarin_core::settings::set_wifi_only(wifi_only_);
  }

 private:
  NetworkKind kind_;
  bool wifi_only_;
};

State connected_as(std::string_view own) {
  return State{State::Connected{ConnectedSession{.bare_jid = std::string(own),
                                                 .full_jid = std::string(own) + "/phone",
                                                 .sm_stream_id = "s1",
                                                 .sm = true}}};
}

// Gives the phases in the order they were recorded. Call settle first: the bus delivers on the
// loop's thread, so a phase published just now may not be in the record yet.
std::vector<ConnectionPhase> phases(const SessionHarness& session) {
  std::vector<ConnectionPhase> found;
  for (const auto& event : session.events().of<ConnectionPhaseChanged>()) {
    found.push_back(event.phase);
  }
  return found;
}

// Publishes one event as a marker and waits for it, so that every event published before it
// has been recorded.
void settle(SessionHarness& session) {
  // The counter is static, so each call gets a jid of its own ("marker-1", then "marker-2") and
  // the wait below cannot be satisfied by the event of an earlier call.
  static int marker = 0;
  const std::string jid = "marker-" + std::to_string(++marker);
  // Sent from the actor's thread through the actor's own bus address, which puts the marker behind
  // whatever the actor has already published.
  session.on_actor([&](XmppActor& actor) {
    actor.bus.do_send(tessarin_proto::events::PublishEvent::from(
        tessarin_proto::events::ConnectionChanged{.jid = jid}));
  });
  // A failed ASSERT returns from settle, not from the test that called it, so the caller goes on
  // to its own checks after the failure is reported.
  ASSERT_TRUE(session.wait_for_events([&](const auto& events) {
    for (const auto& e : events.template of<tessarin_proto::events::ConnectionChanged>()) {
      if (e.jid == jid) return true;
    }
    return false;
  }));
}

TEST(XmppActor, StartsDisconnectedWithoutSessionOrPhase) {
  // Declared before the session and therefore destroyed after it, so the actor lives its whole
  // life under this network kind.
  NetworkScope network(NetworkKind::Unmetered);
  SessionHarness session;
  EXPECT_EQ(session.state(), State{});
  session.on_actor([](XmppActor& actor) {
    EXPECT_EQ(actor.current_own_bare(), "");
    EXPECT_FALSE(actor.connected_session());
    EXPECT_FALSE(actor.push_ctx());
    EXPECT_TRUE(actor.self_addr);
    // The heartbeat is stamped from the start.
    EXPECT_GT(actor.telemetry.heartbeat_ms->load(), 0u);
    // The phase still is the one the actor started with, so this call has no change to report and
    // publishes nothing.
    actor.publish_phase();
  });
  // Without the marker, an empty list could just mean that an event had not arrived yet.
  settle(session);
  EXPECT_TRUE(phases(session).empty());
}

// Five publish_phase calls give four events: the second call in the Connecting state finds the
// phase unchanged and stays silent.
TEST(XmppActor, PublishesEachPhaseChangeOnce) {
  NetworkScope network(NetworkKind::Offline);
  SessionHarness session;
  session.on_actor([](XmppActor& actor) {
    actor.set_state(State{State::Connecting{rt::now()}});
    actor.publish_phase();
    actor.publish_phase();
    // Idle reads as Offline while the network is offline...
    actor.set_state(State{State::Idle{rt::now()}});
    actor.publish_phase();
    // Changes the process-wide kind directly; the scope at the top of the test still restores the
    // kind it saved.
    tessarin_core::network::set(NetworkKind::Unmetered);
    actor.set_state(State{State::Disconnected{}});
    actor.publish_phase();
    actor.set_state(State{State::Suspended{true}});
    actor.publish_phase();
  });
  settle(session);
  EXPECT_THAT(phases(session),
              ElementsAre(ConnectionPhase::Connecting, ConnectionPhase::Offline,
                          ConnectionPhase::Disconnected, ConnectionPhase::Suspended));
}

TEST(XmppActor, FieldHandlers) {
  SessionHarness session;
  // A matching number is not enough. A new actor's epoch is 0, yet the answer is false because no
  // session is connected.
  EXPECT_FALSE(session.send(messages::MamSessionStillCurrent{0}).value());
  session.on_actor([](XmppActor& actor) {
    actor.set_state(connected_as(kOwn));
    actor.epoch = 5;
    actor.muc_bootstrap_epoch = 5;
  });
  EXPECT_TRUE(session.send(messages::MamSessionStillCurrent{5}).value());
  EXPECT_FALSE(session.send(messages::MamSessionStillCurrent{4}).value());
  // The state is still Connected and the epoch still 5, so the mark alone turns the answer for 5
  // from true to false.
  session.on_actor([](XmppActor& actor) { actor.poisoned_epoch = 5; });
  EXPECT_FALSE(session.send(messages::MamSessionStillCurrent{5}).value());

  // A completion that belongs to epoch 4 must leave the bootstrap of epoch 5 marked as running;
  // the one for epoch 5 below clears the mark.
  ASSERT_TRUE(session.send(messages::MucBootstrapComplete{4}));
  EXPECT_EQ(session.on_actor([](XmppActor& a) { return a.muc_bootstrap_epoch; }), 5u);
  ASSERT_TRUE(session.send(messages::MucBootstrapComplete{5}));
  EXPECT_FALSE(session.on_actor([](XmppActor& a) { return a.muc_bootstrap_epoch; }));

  // The own-echo set is emptied once it holds more than 256 ids.
  for (std::size_t stored : {256u, 257u}) {
    // The set outlives each round, so it is emptied first and then filled with exactly the number
    // of ids the round needs.
    session.on_actor([stored](XmppActor& actor) {
      actor.send_queues.own_echo_ids.clear();
      for (std::size_t i = 0; i < stored; ++i) {
        actor.send_queues.own_echo_ids.insert("id-" + std::to_string(i));
      }
    });
    ASSERT_TRUE(session.send(messages::NoteOwnCorrectionEcho{"new"}));
    const auto ids = session.on_actor([](XmppActor& a) { return a.send_queues.own_echo_ids; });
    EXPECT_TRUE(ids.contains("new"));
    // The size is tested before the new id goes in. With 256 stored the limit is not exceeded and
    // the set grows to 257; with 257 stored it is emptied first and holds just "new".
    EXPECT_EQ(ids.size(), stored == 256u ? 257u : 1u);
  }

  ASSERT_TRUE(session.send(messages::HydrateSelfPresence{
      .availability = tessarin_core::enums::Availability::Dnd, .status = "busy"}));
  EXPECT_EQ(session.on_actor([](XmppActor& a) { return a.self_status; }), "busy");
}

TEST(XmppActor, ClearingTheRuntimeTwiceEndsTheSessionOnce) {
  NetworkScope network(NetworkKind::Unmetered);
  SessionHarness session;
  auto [sender, receiver] = tessarin_proto::transport::XmppSender::channel();
  auto [waiter_tx, waiter_rx] = rt::oneshot::channel<ops::IqOutcome>();
  auto [replaced_tx, replaced_rx] = rt::oneshot::channel<ops::IqOutcome>();
  session.on_actor([&](XmppActor& actor) {
    actor.set_state(connected_as(kOwn));
    actor.publish_phase();
    actor.conn.sender = sender;
    // Registered before clear_session_work, so it is failed with the reason given to that call,
    // while the "teardown" waiter registered afterwards stays open until the runtime is cleared.
    actor.conn.register_waiter("replaced", std::move(replaced_tx), std::nullopt);
    // Ending the work keeps the connection and its sender.
    actor.clear_session_work("session_replaced");
    EXPECT_TRUE(actor.connected());
    EXPECT_TRUE(actor.conn.sender);
    // Ending the work already moves the epoch from 0 to 1, although the connection stays up.
    EXPECT_EQ(actor.epoch, 1u);
    actor.conn.register_waiter("teardown", std::move(waiter_tx), std::nullopt);
    // The task ends at once. It is here for its handle, so that clear_session_runtime has an owner
    // task to give back.
    actor.owner_task =
        rt::spawn(session.executor(), []() -> rt::Task<void> { co_return; }()).abort_handle();
    actor.owner_done = rt::Notify();
  });
  // No wait is needed: the waiter was failed inside the on_actor call that has just returned.
  EXPECT_EQ(replaced_rx.try_receive().value().error().to_string(),
            "iq cancelled: session_replaced");

  session.on_actor([&](XmppActor& actor) {
    // The handle and the notifier are moved out to the caller, who can then stop the owner and
    // wait for it. The second call below finds both slots empty.
    auto [task, done] = actor.clear_session_runtime();
    EXPECT_TRUE(task);
    EXPECT_TRUE(done);
    EXPECT_FALSE(actor.conn.sender);
    EXPECT_EQ(actor.epoch, 2u);
    EXPECT_EQ(actor.session_generation->load(), 2u);
    auto [again_task, again_done] = actor.clear_session_runtime();
    EXPECT_FALSE(again_task);
    EXPECT_FALSE(again_done);
    // The epoch advances even when there was nothing left to tear down, and session_generation
    // follows it, so code that compares epochs must not expect one step per session.
    EXPECT_EQ(actor.epoch, 3u);
    EXPECT_EQ(actor.session_generation->load(), 3u);
  });
  EXPECT_EQ(waiter_rx.try_receive().value().error().to_string(), "iq cancelled: session_teardown");
  EXPECT_EQ(session.state(), State{});
  settle(session);
  // Two teardowns, but one Disconnected event, since the second one did not change the phase.
  EXPECT_THAT(phases(session),
              ElementsAre(ConnectionPhase::Connected, ConnectionPhase::Disconnected));
}

TEST(XmppActor, TrackedTasksDieWithTheSessionWork) {
  SessionHarness session;
  // The notifier lives in the coroutine itself and nothing signals it, so the task can end only by
  // being aborted.
  auto forever = []() -> rt::Task<void> {
    rt::Notify never;
    co_await never.notified();
  };
  auto before = rt::spawn(session.executor(), forever());
  session.on_actor([&](XmppActor& actor) {
    actor.track_session_task(before.abort_handle());
    actor.clear_session_work("session_teardown");
  });
  // Joining waits until the abort has taken effect; the error then tells a cancelled task from one
  // that ran to its end.
  auto ended = rt::test_support::block_on(session.executor(), before.join());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());

  auto after = rt::spawn(session.executor(), forever());
  session.on_actor([&](XmppActor& actor) { actor.track_session_task(after.abort_handle()); });
  EXPECT_FALSE(after.is_finished());
  // The count is 1, not 2: clearing the work dropped the handle of `before`, and the list goes on
  // accepting tasks for the next session.
  EXPECT_EQ(session.on_actor([](XmppActor& a) { return a.session_tasks.size(); }), 1u);
  // Nothing clears the session work again in this test, so the endless task is ended by hand.
  after.abort();
}

TEST(XmppActor, PoisoningCoalescesAndFailsWhatWaits) {
  NetworkScope network(NetworkKind::Unmetered);
  base::log::ScopedLogCapture logs;
  SessionHarness session;
  auto [waiter_tx, waiter_rx] = rt::oneshot::channel<ops::IqOutcome>();
  session.on_actor([&](XmppActor& actor) {
    actor.set_state(connected_as(kOwn));
    // These fields give the poisoning something to undo: a healthy mark, a pending caps entry, a
    // chat state and a waiter, all under epoch 3.
    actor.epoch = 3;
    actor.connection_healthy = true;
    actor.caps.pending.push_back({"romeo@montague.lit", "phone", "v1"});
    actor.chat_states.entries["romeo@montague.lit"].last_sent_at = 1;
    actor.conn.register_waiter("w", std::move(waiter_tx), std::nullopt);
  });
  // Both poisonings are posted without waiting for either. The send that follows is answered after
  // them, so the checks below see the effect of both.
  session.post(messages::PoisonConnection{"first"});
  session.post(messages::PoisonConnection{"second"});
  ASSERT_TRUE(session.send(messages::MamSessionStillCurrent{}));
  EXPECT_TRUE(std::holds_alternative<State::Connecting>(session.state().value));
  session.on_actor([](XmppActor& actor) {
    EXPECT_EQ(actor.poisoned_epoch, 3u);
    // One attempt, not two: the second message finds epoch 3 already poisoned and changes nothing.
    EXPECT_EQ(actor.reconnect_attempts, 1u);
    EXPECT_FALSE(actor.connection_healthy);
    EXPECT_TRUE(actor.caps.empty());
    EXPECT_TRUE(actor.chat_states.empty());
  });
  EXPECT_EQ(waiter_rx.try_receive().value().error().to_string(),
            "iq cancelled: connection poisoned");
  EXPECT_TRUE(logs.contains(
      "connection poisoned (epoch 3): first; failing in-flight and reconnecting (SM resume if "
      "possible) after 0ns"));
  // The searched text is the end of the "(epoch 3)" prefix plus the reason, so it would match if
  // the second message had been logged like the first.
  EXPECT_FALSE(logs.contains("): second"));
  // With no account stored, the reconnect stops there.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return logs.contains("suspend resume: no saved profile to reconnect"); }));

  // A healthy connection sets the attempt count back from 1 to 0, which the zero checks in the
  // loop below rely on.
  ASSERT_TRUE(session.send(messages::NoteConnectionHealthy{}));
  EXPECT_EQ(session.on_actor([](XmppActor& a) { return a.reconnect_attempts; }), 0u);

  // Neither a suspended nor a fatally stopped session reconnects.
  for (bool fatal : {false, true}) {
    session.on_actor([fatal](XmppActor& actor) {
      // Moves past the poisoned epoch 3. Otherwise the message could be dropped as a repeat, and
      // the test would not show that the suspension or the fatal stop is what holds it back.
      actor.epoch += 1;
      actor.fatal_stop = fatal;
      actor.set_state(fatal ? connected_as(kOwn) : State{State::Suspended{}});
    });
    ASSERT_TRUE(session.send(messages::PoisonConnection{fatal ? "fatal" : "suspended"}));
    session.on_actor([](XmppActor& actor) {
      EXPECT_NE(actor.poisoned_epoch, actor.epoch);
      EXPECT_EQ(actor.reconnect_attempts, 0u);
    });
  }
  EXPECT_TRUE(logs.contains("poison ignored (suspended): app is suspended"));
  EXPECT_TRUE(logs.contains("poison ignored (fatal): stream is in fatal-stop"));
}

TEST(XmppActor, InterceptionSettlesWaitersOnlyWithTheirAnswer) {
  SessionHarness session;
  session.on_actor([](XmppActor& actor) { actor.set_state(connected_as(kOwn)); });
  auto [tx, rx] = rt::oneshot::channel<ops::IqOutcome>();
  // The waiter records whom the IQ was sent to, so a matching id is not enough to settle it.
  session.post(messages::RegisterIqWaiter{
      .id = "q1", .tx = std::move(tx), .to = xmpp::Jid::parse("romeo@montague.lit").value()});
  // Gives back what the interception leaves over: the stanza if it should be handled further, or
  // nothing if a waiter consumed it.
  auto offer = [&](std::string_view xml) {
    return session.send(messages::InterceptInboundStanza{xmpp::Element::parse(xml).value()})
        .value();
  };
  auto forged = offer("<iq xmlns='jabber:client' type='result' id='q1' from='capulet.lit'/>");
  ASSERT_TRUE(forged);
  EXPECT_FALSE(rx.try_receive());
  // Even a stanza that settles no waiter counts as inbound traffic and stamps the time.
  EXPECT_GT(session.on_actor([](XmppActor& a) { return a.last_inbound_at->load(); }), 0u);
  EXPECT_TRUE(
      offer("<message xmlns='jabber:client' from='romeo@montague.lit'><body>hi</body>"
            "</message>"));
  EXPECT_FALSE(
      offer("<iq xmlns='jabber:client' type='result' id='q1' "
            "from='romeo@montague.lit'><query xmlns='jabber:iq:version'/></iq>"));
  auto answered = rx.try_receive();
  // Three layers are checked in turn: an outcome has arrived, it is a success, and it carries a
  // payload. The payload is the child of the IQ, here "query", not the IQ element.
  ASSERT_TRUE(answered && *answered && **answered);
  EXPECT_EQ((**answered)->name(), "query");
  // The waiter was settled above, so removing it is harmless, and a repeated answer with the same
  // id is now passed on like any unclaimed stanza.
  session.post(messages::RemoveIqWaiter{"q1"});
  EXPECT_TRUE(offer("<iq xmlns='jabber:client' type='result' id='q1' from='romeo@montague.lit'/>"));
}

TEST(XmppActor, AConnectionStartIsRefusedWithoutAUsableNetworkOrJid) {
  SessionHarness session;
  auto start = [&](std::string jid) {
    return session.send(messages::StartStoredConnection{.jid = std::move(jid), .password = "pw"})
        .value();
  };
  {
    NetworkScope network(NetworkKind::Offline);
    EXPECT_EQ(start(std::string(kOwn)), messages::SimpleResponse::failure("No network connection"));
    EXPECT_TRUE(std::holds_alternative<State::Idle>(session.state().value));
    // Checked inside the block, because the network has to be offline for the Idle state to read
    // as Offline.
    EXPECT_EQ(session.state().phase(), ConnectionPhase::Offline);
  }
  {
    NetworkScope network(NetworkKind::PotentiallyMetered, /*wifi_only=*/true);
    EXPECT_EQ(
        start(std::string(kOwn)),
        messages::SimpleResponse::failure("Mobile data is disabled; connect to Wi-Fi to sign in"));
  }
  NetworkScope network(NetworkKind::Unmetered);
  auto [tx, rx] = rt::oneshot::channel<ops::IqOutcome>();
  // Registered after the two network refusals, so its cancellation below comes from the third
  // start.
  session.post(messages::RegisterIqWaiter{.id = "old", .tx = std::move(tx)});
  const auto invalid = start("");
  EXPECT_FALSE(invalid.success);
  EXPECT_TRUE(invalid.message.starts_with("invalid JID '': ")) << invalid.message;
  EXPECT_TRUE(std::holds_alternative<State::Idle>(session.state().value));
  EXPECT_EQ(rx.try_receive().value().error().to_string(), "iq cancelled: reconnect started");
  session.on_actor([](XmppActor& actor) {
    // Three starts, but the epoch is 1: the network refusals return before touching the session,
    // while the third start ends the old work first and fails on the JID afterwards.
    EXPECT_EQ(actor.epoch, 1u);
    EXPECT_FALSE(actor.owner_task);
    EXPECT_FALSE(actor.conn.sender);
    EXPECT_FALSE(actor.pending_credentials);
  });

  // While suspended a start is ignored, and so is a second suspend but for its flag.
  ASSERT_TRUE(session.send(messages::SuspendDisconnect{.network_blocked = false}));
  EXPECT_EQ(session.state(), State{State::Suspended{false}});
  // The caller is told ok although nothing was started; the state checked after the next message
  // is still Suspended.
  EXPECT_EQ(start(std::string(kOwn)), messages::SimpleResponse::ok());
  ASSERT_TRUE(session.send(messages::SuspendDisconnect{.network_blocked = true}));
  EXPECT_EQ(session.state(), State{State::Suspended{true}});
  // The first suspend took the epoch from 1 to 2. Neither the ignored start nor the second suspend
  // moved it again.
  session.on_actor([](XmppActor& actor) { EXPECT_EQ(actor.epoch, 2u); });

  // Without a live stream the snapshot request is acknowledged at once.
  auto [ack, acked] = rt::oneshot::channel<std::monostate>();
  ASSERT_TRUE(session.send(messages::SuspendPersistSm{std::move(ack)}));
  EXPECT_TRUE(acked.try_receive());
}

// Records what the session tells the send actor.
struct SendActorRecord {
  // Guards `seen`, which the actor writes on the loop's thread while the test thread reads it.
  std::mutex mutex;
  std::vector<std::string> seen;
};
class RecordingSendActor : public rt::Actor<RecordingSendActor> {
 public:
  explicit RecordingSendActor(std::shared_ptr<SendActorRecord> record)
      : record_(std::move(record)) {}
  void handle(send_scheduler::SetSendContext m, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->seen.push_back("set " + m.context.account + " " +
                            m.context.sm_stream_id.value_or("-"));
  }
  void handle(send_scheduler::ClearSendContext, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->seen.push_back("clear");
  }
  void handle(send_scheduler::EnqueueSend m, Context&) {
    std::lock_guard lock(record_->mutex);
    record_->seen.push_back("enqueue " + m.command.local_id.str());
  }

 private:
  std::shared_ptr<SendActorRecord> record_;
};

TEST(XmppActor, SettersHandTheSharedObjectsOn) {
  SessionHarness session;
  // The actor gets the sending half and the test keeps the receiver, which shows what the registry
  // would see. It starts out without a cell.
  auto [registry_tx, registry_rx] =
      rt::watch::channel<std::optional<std::shared_ptr<xmpp::stream::SmCell>>>(std::nullopt);
  auto first = std::make_shared<xmpp::stream::SmCell>();
  auto second = std::make_shared<xmpp::stream::SmCell>();
  // A cell that comes before the registry's channel only stays with the session.
  ASSERT_TRUE(session.send(messages::SetSmCell{first}));
  ASSERT_TRUE(session.send(messages::SetRegistrySmCell{std::move(registry_tx)}));
  // Handing over the channel does not publish the cell that was set earlier; the next SetSmCell
  // does.
  EXPECT_FALSE(*registry_rx.borrow());
  ASSERT_TRUE(session.send(messages::SetSmCell{second}));
  EXPECT_EQ(*registry_rx.borrow(), second);

  // The send actor gets the live connection with each Online and loses it with the session.
  auto record = std::make_shared<SendActorRecord>();
  auto send_actor = rt::start<RecordingSendActor>(session.executor(), record);
  ASSERT_TRUE(session.send(messages::SetSendActor{send_scheduler::SendActorLink::of(send_actor)}));
  auto [sender, receiver] = tessarin_proto::transport::XmppSender::channel();
  session.on_actor([&](XmppActor& actor) {
    actor.conn.sender = sender;
    // Setting the state by hand does not pass through the Online handling, so the send actor gets
    // no "set" and the record below holds just "clear".
    actor.set_state(connected_as(kOwn));
    actor.clear_session_runtime();
  });
  // Clearing the runtime also withdraws the cell from the registry, so nobody keeps reading the
  // stream state of a session that has ended.
  EXPECT_FALSE(*registry_rx.borrow());
  // The send actor handles the message from its own mailbox, possibly after on_actor has returned,
  // so the test has to wait for it.
  ASSERT_TRUE(rt::test_support::eventually([&] {
    std::lock_guard lock(record->mutex);
    return record->seen == std::vector<std::string>{"clear"};
  }));
}

TEST(XmppActor, StanzasBeforeOnlineAreRoutedForTheRunningOwnersAccount) {
  SessionHarness session;
  session.on_actor([](XmppActor& actor) {
    actor.set_state(State{State::Connecting{rt::now()}});
    // No session is connected yet, so the routed stanzas have to take their account from this
    // field.
    actor.owner_account = "juliet@capulet.lit";
  });
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{xmpp::stream::StanzaReceived{
      xmpp::Element::parse("<message xmlns='jabber:client'><body>early</body></message>")
          .value()}}));
  ASSERT_TRUE(session.send(messages::InjectStashedStanza{
      "<message xmlns='jabber:client'><body>stashed</body></message>"}));
  // Text that does not parse as a stanza is still acknowledged but not routed, so it adds nothing
  // to the count below.
  ASSERT_TRUE(session.send(messages::InjectStashedStanza{"no stanza at all"}));
  ASSERT_TRUE(session.send(messages::XmppInboundPresenceBatch{
      {xmpp::Element::parse("<presence xmlns='jabber:client' from='romeo@montague.lit/a'/>")
           .value(),
       xmpp::Element::parse("<presence xmlns='jabber:client' from='romeo@montague.lit/b'/>")
           .value()}}));
  const auto routed = session.route().routed();
  // One early message, one stashed message and two presences make four. An ASSERT is used because
  // the last check indexes entries 2 and 3.
  ASSERT_EQ(routed.size(), 4u);
  for (const auto& r : routed) EXPECT_EQ(r.account, "juliet@capulet.lit") << r.xml;
  EXPECT_EQ(session.route().bodies(), (std::vector<std::string>{"early", "stashed"}));
  EXPECT_TRUE(routed[2].presence_batch && routed[3].presence_batch);
}

TEST(XmppActor, AReplacedOwnerTaskCannotEndTheNewConnection) {
  SessionHarness session;
  session.on_actor([](XmppActor& actor) {
    // Makes owner 2 the current one without running a connection, so events tagged with owner 1
    // count as coming from a replaced task.
    actor.owners_started = 2;
    actor.set_state(State{State::Connecting{rt::now()}});
    actor.owner_account = "juliet@capulet.lit";
  });
  // Builds the same I/O failure for either owner, so the owner number is the one thing that
  // differs between the ignored and the effective message.
  auto ended = [](std::uint64_t owner) {
    return messages::XmppInboundEvent{
        .event = xmpp::stream::Disconnected{{.kind = xmpp::stream::Error::Kind::Io}},
        .owner = owner};
  };
  // The first owner's stream broke during its teardown: neither its end nor its last
  // acknowledgement concern the second one; what it received still counts.
  ASSERT_TRUE(session.send(ended(1)));
  ASSERT_TRUE(
      session.send(messages::XmppInboundEvent{.event = xmpp::stream::SmAck{.h = 9}, .owner = 1}));
  ASSERT_TRUE(session.send(messages::XmppInboundEvent{
      .event =
          xmpp::stream::StanzaReceived{
              xmpp::Element::parse("<message xmlns='jabber:client'><body>late</body></message>")
                  .value()},
      .owner = 1}));
  EXPECT_TRUE(std::holds_alternative<State::Connecting>(session.state().value));
  EXPECT_FALSE(session.on_actor([](XmppActor& a) { return a.fatal_stop; }));
  EXPECT_EQ(session.route().bodies(), std::vector<std::string>{"late"});

  // The same failure from the current owner does end the session: the state returns to
  // Disconnected and the fatal stop is set, which makes later poisonings ignored.
  ASSERT_TRUE(session.send(ended(2)));
  EXPECT_EQ(session.state(), State{});
  EXPECT_TRUE(session.on_actor([](XmppActor& a) { return a.fatal_stop; }));
}

}  // namespace xmpp_actor_test
}  // namespace
}  // namespace tessarin_session::actor
