// Stanza session negotiation on the session actor with the runtime's paused clock: a session
// connected over a queue the test reads, a contact whose stored capabilities advertise the
// protocol, and the peer's answers fed in as the inbound pipeline delivers them.

#include "tessarin_session/actor/ssn_flow.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {
namespace ssn_flow_test {

using namespace std::chrono_literals;
using ssn_flow::ModeAction;
using ssn_flow::SsnAgreement;
using ssn_flow::SsnAnswer;
using ssn_flow::SsnOffer;
using ssn_flow::SsnOutcome;
using ssn_flow::SsnOutcomeKind;
using ssn_flow::SsnThread;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_proto::ssn::SsnReceived;
using tessarin_proto::transport::OutboundItem;
using tessarin_proto::transport::XmppSender;
using test_support::SessionHarness;
using xmpp::xep::ssn::SsnOmemoVersion;
using xmpp::xep::ssn::SsnSecurity;
using State = ConnectionState;

// The same text is used for the database rows and for the connected session; the stored
// capabilities and subscriptions are looked up by account, so the two must agree.
constexpr std::string_view kOwn = "ssn-own@x.example";

// Checks the initiator's judgement of an answer by itself, without a session or a bus.
TEST(SsnAnswerOutcome, OnlyOfferedAgreementsAreAgreed) {
  // A narrow offer, end-to-end with OmemoLegacy only, so that both a foreign version (Omemo2) and
  // a foreign security (NotRequired) fall outside it. Accepting end-to-end without naming a
  // version stays inside.
  const SsnOffer offer{{SsnSecurity::EndToEndEncryption}, {SsnOmemoVersion::OmemoLegacy}};
  const SsnAgreement legacy{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::OmemoLegacy};
  const SsnAgreement two{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2};
  const SsnAgreement none{SsnSecurity::NotRequired, std::nullopt};
  const struct {
    SsnAnswer answer;
    SsnOutcome outcome;
  } cases[] = {
      {{SsnAnswer::Accepted{legacy}}, {SsnOutcomeKind::Agreed, legacy}},
      {{SsnAnswer::Accepted{{SsnSecurity::EndToEndEncryption, std::nullopt}}},
       {SsnOutcomeKind::Agreed, SsnAgreement{SsnSecurity::EndToEndEncryption, std::nullopt}}},
      {{SsnAnswer::Accepted{two}}, {SsnOutcomeKind::Cancelled, std::nullopt}},
      {{SsnAnswer::Accepted{none}}, {SsnOutcomeKind::Cancelled, std::nullopt}},
      {{SsnAnswer::Unusable{}}, {SsnOutcomeKind::Cancelled, std::nullopt}},
      {{SsnAnswer::Declined{}}, {SsnOutcomeKind::Declined, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The outcome's text is added to a failure to narrow down the row; several rows share
    // "Cancelled".
    EXPECT_EQ(ssn_flow::answer_outcome(offer, c.answer), c.outcome)
        << ssn_flow::ssn_outcome_text(c.outcome);
  }
}

// Each row pairs an outcome and a preferred mode with the action they must give. Preferences are
// chosen to differ from agreed versions where possible, so a mix-up of the two shows.
TEST(SsnModeAction, AgreementsSetTheModeAndEverythingElseDetects) {
  using S = ModeAction::Set;
  using A = ModeAction::AutoDetect;
  const auto agreed = [](SsnSecurity security, std::optional<SsnOmemoVersion> version) {
    return SsnOutcome{SsnOutcomeKind::Agreed, SsnAgreement{security, version}};
  };
  const struct {
    SsnOutcome outcome;
    ChatEncryptionMode preferred;
    ModeAction action;
  } cases[] = {
      {agreed(SsnSecurity::NotRequired, SsnOmemoVersion::Omemo2),
       ChatEncryptionMode::Omemo2,
       {S{ChatEncryptionMode::Plaintext}}},
      {agreed(SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2),
       ChatEncryptionMode::Plaintext,
       {S{ChatEncryptionMode::Omemo2}}},
      {agreed(SsnSecurity::EndToEndEncryption, SsnOmemoVersion::OmemoLegacy),
       ChatEncryptionMode::Omemo2,
       {S{ChatEncryptionMode::OmemoLegacy}}},
      // Without a version the devices decide, OMEMO 2 allowed exactly when preferred.
      {agreed(SsnSecurity::EndToEndEncryption, std::nullopt),
       ChatEncryptionMode::Omemo2,
       {A{true}}},
      {agreed(SsnSecurity::EndToEndEncryption, std::nullopt),
       ChatEncryptionMode::OmemoLegacy,
       {A{false}}},
      // Anything else: the devices decide with the useOmemo2 setting (false here).
      {{SsnOutcomeKind::Declined, std::nullopt}, ChatEncryptionMode::Omemo2, {A{false}}},
      {{SsnOutcomeKind::Unanswered, std::nullopt}, ChatEncryptionMode::Omemo2, {A{false}}},
      {{SsnOutcomeKind::Unsupported, std::nullopt}, ChatEncryptionMode::Omemo2, {A{false}}},
  };
  for (const auto& c : cases) {
    // useOmemo2 is false in each row, so the one expected AutoDetect{true} can come only from the
    // preferred mode.
    EXPECT_EQ(ModeAction::of_outcome(c.outcome, c.preferred, false), c.action)
        << ssn_flow::ssn_outcome_text(c.outcome);
  }
}

// A session connected as kOwn on the paused clock, with contacts of the given subscriptions,
// each present on resource "r1" with capabilities that advertise the negotiation.
class SsnFlowTest : public ::testing::Test {
 protected:
  // The settings are in place before a negotiation starts, because the flows read them at their
  // start. With these values the initiator offers both OMEMO versions, Omemo2 first.
  SsnFlowTest() {
    tessarin_core::settings::set_preferred_encryption(ChatEncryptionMode::Omemo2);
    tessarin_core::settings::set_use_omemo2(true);
    // Rows left by an earlier test would upset the counts, some of which cover a whole table.
    test_support::exec(
        "DELETE FROM roster; DELETE FROM contact_presence; DELETE FROM entity_caps;"
        " DELETE FROM chat_encryption; DELETE FROM messages");
    // 'V1' links these features to the contacts: contact() stores the same version in caps_ver.
    // The second feature makes the lookup search a list and not just take a single entry.
    test_support::exec("INSERT INTO entity_caps (account, ver, feature, updated_at) VALUES ('" +
                       std::string(kOwn) + "', 'V1', 'urn:xmpp:ssn', 1), ('" + std::string(kOwn) +
                       "', 'V1', 'urn:xmpp:receipts', 1)");
    auto [sender, outbound] = XmppSender::channel();
    // The receiving end is kept so that the test can read what the session writes.
    outbound_.emplace(std::move(outbound));
    // The sender and the state are set in one call on the actor, so the session has a sender by
    // the time it is connected.
    session_->on_actor([sender = sender](XmppActor& actor) {
      actor.conn.sender = sender;
      actor.set_state(State{State::Connected{
          ConnectedSession{.bare_jid = std::string(kOwn), .full_jid = std::string(kOwn) + "/a"}}});
    });
  }

  // Adds the roster row that decides the subscription and the presence row that makes "r1" a
  // candidate. The address is pasted into the SQL text, so it must not contain a quote.
  static void contact(const std::string& jid, std::string_view subscription) {
    test_support::exec("INSERT INTO roster (account, jid, subscription) VALUES ('" +
                       std::string(kOwn) + "', '" + jid + "', '" + std::string(subscription) +
                       "'); INSERT INTO contact_presence (account, jid, resource, status,"
                       " caps_ver) VALUES ('" +
                       std::string(kOwn) + "', '" + jid + "', 'r1', 'online', 'V1')");
  }

  // Every stanza written so far.
  const std::vector<xmpp::Element>& drained() {
    // Reading takes an item off the queue for good, so stanzas are collected in stanzas_ and each
    // call returns the earlier ones too. Items that are not stanzas are dropped.
    while (auto item = outbound_->try_receive()) {
      if (auto* stanza = std::get_if<OutboundItem::Stanza>(&item->value)) {
        stanzas_.push_back(std::move(stanza->stanza));
      }
    }
    return stanzas_;
  }
  // The negotiation messages written so far, parsed, with their addressee.
  std::vector<std::pair<std::string, xmpp::xep::ssn::SsnStanza>> written() {
    std::vector<std::pair<std::string, xmpp::xep::ssn::SsnStanza>> found;
    for (const auto& stanza : drained()) {
      // Other traffic, such as the device list requests, does not parse as a negotiation message
      // and is left out, so numbers and counts refer to negotiation stanzas only.
      if (auto parsed = xmpp::xep::ssn::parse(stanza)) {
        found.emplace_back(std::string(stanza.attr("to").value_or("")), std::move(*parsed));
      }
    }
    return found;
  }
  // Waits for the negotiation stanza number `n` (from 1).
  std::pair<std::string, xmpp::xep::ssn::SsnStanza> nth_written(std::size_t n) {
    // Numbers run over the whole test and not from the last call: after a request and its
    // completion, the next request is number 3.
    EXPECT_TRUE(rt::test_support::eventually([&] { return written().size() >= n; }));
    auto all = written();
    if (all.size() >= n) return all[n - 1];
    // Only there to return something after the failed expectation above. It is no Request, so
    // thread_of would throw on it.
    return {std::string(), {xmpp::xep::ssn::SsnStanza::Terminate{}}};
  }
  // Whether the session asks `jid` something (the devices decide the mode).
  bool writes_iq_to(const std::string& jid) {
    // Looks through everything written so far, so a request sent before this call counts as well.
    // The address must be the bare one, without a resource.
    return rt::test_support::eventually([&] {
      return std::ranges::any_of(drained(), [&](const xmpp::Element& stanza) {
        return stanza.name() == "iq" && stanza.attr("to") == jid;
      });
    });
  }

  // Feeds in a peer's stanza and returns once the actor has taken it. Work that follows from it,
  // such as database reads, may still be going on, so its effects are waited for separately.
  void reply(const std::string& from, xmpp::xep::ssn::SsnStanza stanza) {
    session_->post(messages::ReceiveSsnReply{
        SsnReceived{.sender = xmpp::Jid::parse(from).value(), .stanza = std::move(stanza)}});
    settle();
  }
  void settle() {
    // An empty call that queues behind the messages posted before it; when it returns, the actor
    // has taken them.
    session_->on_actor([](XmppActor&) {});
  }
  // Read on the actor, which owns the map, so the count does not race with a negotiation starting
  // or ending.
  std::size_t running() {
    return session_->on_actor([](XmppActor& a) { return a.ssn_negotiations.size(); });
  }
  // The mode action after the outcome waits for the contact's device lists, whose requests
  // nobody answers: the time moves on until their waits are over.
  bool finished_with(std::string_view what) {
    return rt::test_support::eventually([&] {
      // Each poll moves the clock by 5 s, so this helper suits waiting for an end but not checking
      // when exactly a timeout falls.
      clock_.advance(5s);
      return logs_.contains("finished: " + std::string(what));
    });
  }
  // Throws unless the stanza is a Request, so it is meant for stanzas the session itself wrote to
  // open a negotiation.
  static SsnThread thread_of(const xmpp::xep::ssn::SsnStanza& stanza) {
    return std::get<xmpp::xep::ssn::SsnStanza::Request>(stanza.value).thread;
  }

  // The order of the members matters: the log capture and the paused clock are built before the
  // session and destroyed after it, so the session runs with both for its whole life.
  base::log::ScopedLogCapture logs_;
  rt::test_support::PausedClock clock_;
  std::unique_ptr<SessionHarness> session_ = std::make_unique<SessionHarness>();
  std::optional<rt::mpsc::Receiver<OutboundItem>> outbound_;
  std::vector<xmpp::Element> stanzas_;
};

// Covers the full wait: one request goes out, a second call and a stranger's answer change
// nothing, and after 30 s the choice passes to the devices.
TEST_F(SsnFlowTest, UnansweredForThirtySecondsTheDevicesDecide) {
  const std::string peer = "ssn-quiet@x.example";
  contact(peer, "both");
  const auto jid = xmpp::BareJid::parse(peer).value();
  session_->post(messages::NegotiateSsn{jid});
  const auto [to, request] = nth_written(1);
  // The request goes to the resource whose capabilities list the protocol, not to the bare
  // address.
  EXPECT_EQ(to, peer + "/r1");
  const SsnThread thread = thread_of(request);
  // Preferring Omemo2 leaves NotRequired out of the offer, and with useOmemo2 on both versions are
  // in it.
  EXPECT_EQ(std::get<xmpp::xep::ssn::SsnStanza::Request>(request.value).offer,
            (SsnOffer{{SsnSecurity::EndToEndEncryption},
                      {SsnOmemoVersion::Omemo2, SsnOmemoVersion::OmemoLegacy}}));
  // Asked again while it runs: nothing new.
  session_->post(messages::NegotiateSsn{jid});
  settle();
  EXPECT_TRUE(logs_.contains("SSN: negotiation with " + peer + " already running"));
  // The known thread answered by someone else is no answer; a stranger's is not closed either.
  reply("ssn-other@x.example/r1",
        {xmpp::xep::ssn::SsnStanza::Response{
            thread,
            {SsnAnswer::Accepted{{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2}}}}});
  // The thread is right but the bare address is not the peer's, so no flow claims the reply. This
  // sender has no roster row, so it gets no closing stanza.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return logs_.contains("SSN: ignoring unclaimed reply from ssn-other@x.example/r1"); }));

  // One second short of the timeout the negotiation must still be running; the next step makes it
  // 29 + 1 = 30 s.
  clock_.advance(29s);
  settle();
  EXPECT_EQ(running(), 1u);
  clock_.advance(1s);
  // The clock has to go on past the 30 s, because the negotiation counts as finished only after
  // the mode action.
  EXPECT_TRUE(finished_with("Unanswered"));
  EXPECT_EQ(running(), 0u);
  // Still the first request alone: no second request, no refusal for the stranger and no
  // completion after the timeout.
  EXPECT_EQ(written().size(), 1u);
  // The devices decide: the contact's device lists are asked for.
  EXPECT_TRUE(writes_iq_to(peer));
  // Nobody answered the device list requests, so no mode was stored for any chat.
  EXPECT_EQ(test_support::query_int("SELECT count(*) FROM chat_encryption"), 0);
}

// Runs two negotiations one after the other on the same session. The subscription "from" is enough
// for the first, since the contact then sees our presence.
TEST_F(SsnFlowTest, AnAgreementIsConfirmedAndStoredAndADeclineIsNot) {
  const std::string peer = "ssn-agree@x.example";
  contact(peer, "from");
  session_->post(messages::NegotiateSsn{xmpp::BareJid::parse(peer).value()});
  const SsnThread thread = thread_of(nth_written(1).second);
  // The answer comes from a resource that was not asked. The initiator compares bare addresses and
  // accepts it, but sends the completion to "/r1", where the request went.
  reply(peer + "/other",
        {xmpp::xep::ssn::SsnStanza::Response{
            thread,
            {SsnAnswer::Accepted{{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2}}}}});
  const auto [to, completion] = nth_written(2);
  EXPECT_EQ(to, peer + "/r1");
  EXPECT_EQ(completion,
            (xmpp::xep::ssn::SsnStanza{xmpp::xep::ssn::SsnStanza::Completion{thread, true}}));
  // The mode is stored after the completion is written, so the row and the notice in the chat have
  // to be waited for.
  EXPECT_TRUE(rt::test_support::eventually([&] {
    return test_support::query_int("SELECT count(*) FROM chat_encryption WHERE chat_id = '" + peer +
                                   "' AND mode = 'omemo2'") == 1 &&
           test_support::query_int(
               "SELECT count(*) FROM messages WHERE chat_id = '" + peer +
               "' AND body = 'Encryption was set automatically to Modern (OMEMO 2).'") == 1;
  }));

  const std::string other = "ssn-decline@x.example";
  contact(other, "both");
  session_->post(messages::NegotiateSsn{xmpp::BareJid::parse(other).value()});
  // Number 3, after the first peer's request (1) and its completion (2).
  const SsnThread declined = thread_of(nth_written(3).second);
  reply(other + "/r1", {xmpp::xep::ssn::SsnStanza::Response{declined, {SsnAnswer::Declined{}}}});
  EXPECT_TRUE(finished_with("Declined"));
  // No completion for a decline; the devices decide.
  EXPECT_TRUE(writes_iq_to(other));
  // Two requests and one completion; the decline added none.
  EXPECT_EQ(written().size(), 3u);
}

// After a cancel, an answer to the old thread must be neither taken by the new negotiation nor
// left open with the peer.
TEST_F(SsnFlowTest, ACancelledNegotiationEndsSilentlyAndMayStartAgain) {
  const std::string peer = "ssn-cancel@x.example";
  contact(peer, "both");
  const auto jid = xmpp::BareJid::parse(peer).value();
  session_->post(messages::NegotiateSsn{jid});
  const SsnThread first = thread_of(nth_written(1).second);
  session_->on_actor([](XmppActor& actor) { ssn_flow::cancel_ssn_negotiations(actor); });
  // Holds right after the call, since the map is emptied there and not when the aborted tasks end.
  EXPECT_EQ(running(), 0u);
  session_->post(messages::NegotiateSsn{jid});
  const SsnThread second = thread_of(nth_written(2).second);
  // Both negotiations are with the same peer, so the thread is what keeps the late answer to the
  // first away from the second.
  EXPECT_NE(first.id, second.id);
  // The cancelled one's answer finds nobody and is refused.
  reply(peer + "/r1", {xmpp::xep::ssn::SsnStanza::Response{
                          first, {SsnAnswer::Accepted{{SsnSecurity::NotRequired, std::nullopt}}}}});
  // The old thread comes back with accepted = false. The peer has the subscription "both"; without
  // it the reply would be ignored and nothing written.
  EXPECT_EQ(nth_written(3).second,
            (xmpp::xep::ssn::SsnStanza{xmpp::xep::ssn::SsnStanza::Completion{first, false}}));
  // Neither negotiation may have logged an end: the first was aborted, and the second still waits
  // for its own answer.
  EXPECT_FALSE(logs_.contains("finished:"));
  EXPECT_EQ(running(), 1u);
}

// The same request is sent by two contacts that differ only in subscription, so the different
// treatment comes from the presence check.
TEST_F(SsnFlowTest, APeersRequestIsAnsweredOnlyWhenItSeesOurPresence) {
  const std::string stranger = "ssn-stranger@x.example";
  contact(stranger, "to");
  const std::string friend_jid = "ssn-friend@x.example";
  contact(friend_jid, "both");
  const SsnThread thread{"their-thread", std::nullopt};
  // Offers both no encryption and Omemo2, so the answer shows which of them our side picks.
  const xmpp::xep::ssn::SsnStanza request{xmpp::xep::ssn::SsnStanza::Request{
      thread,
      {{SsnSecurity::NotRequired, SsnSecurity::EndToEndEncryption}, {SsnOmemoVersion::Omemo2}},
      false}};
  session_->post(messages::AnswerSsn{
      SsnReceived{.sender = xmpp::Jid::parse(stranger + "/r1").value(), .stanza = request}});
  // Waited for before the friend's request is posted, so that the first stanza written is known to
  // be the answer to the friend.
  EXPECT_TRUE(rt::test_support::eventually([&] {
    return logs_.contains("SSN: ignoring " + stranger + "/r1, not subscribed to our presence");
  }));

  session_->post(messages::AnswerSsn{
      SsnReceived{.sender = xmpp::Jid::parse(friend_jid + "/r1").value(), .stanza = request}});
  const auto [to, response] = nth_written(1);
  EXPECT_EQ(to, friend_jid + "/r1");
  // The chat has no stored mode, so the preferred Omemo2 decides and encryption is chosen although
  // NotRequired was on offer too.
  EXPECT_EQ(
      response,
      (xmpp::xep::ssn::SsnStanza{xmpp::xep::ssn::SsnStanza::Response{
          thread,
          {SsnAnswer::Accepted{{SsnSecurity::EndToEndEncryption, SsnOmemoVersion::Omemo2}}}}}));
  // A completion from another resource is not theirs; the requesting resource's is.
  reply(friend_jid + "/r2", {xmpp::xep::ssn::SsnStanza::Completion{thread, true}});
  // This completion matches both the full address and the thread the flow waits for, so it is
  // claimed and the agreed mode is applied.
  reply(friend_jid + "/r1", {xmpp::xep::ssn::SsnStanza::Completion{thread, true}});
  EXPECT_TRUE(rt::test_support::eventually([&] {
    return test_support::query_int("SELECT count(*) FROM chat_encryption WHERE chat_id = '" +
                                   friend_jid + "' AND mode = 'omemo2'") == 1;
  }));
  // The ignored request must leave no trace in the stranger's chat either.
  EXPECT_EQ(test_support::query_int("SELECT count(*) FROM chat_encryption WHERE chat_id = '" +
                                    stranger + "'"),
            0);
  // The completion from "/r2" was accepted = true but unclaimed, so it is closed with a stanza to
  // that resource.
  EXPECT_EQ(nth_written(2).first, friend_jid + "/r2");
  // The answer to the friend and the closing to "/r2"; the completion from "/r1" was claimed and
  // needs nothing in return.
  EXPECT_EQ(written().size(), 2u);
}

}  // namespace ssn_flow_test
}  // namespace
}  // namespace tessarin_session::actor
