#pragma once

// Stanza session negotiation of a chat's encryption with a contact's client: as initiator (find
// a resource that speaks it, offer, await the answer for 30 s, confirm, apply the mode), as the
// answering side (judge the offer against the chat's mode, answer, await the completion), and
// the closing of answers that no running negotiation claims. Every answer and completion reaches
// the waiting side as a one-shot event on the bus, registered before the stanza that provokes it
// leaves. A negotiation's only lasting effect is a mode change sent to the session itself.

#include <optional>
#include <string>
#include <variant>

#include "rt/actor.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/ssn.hpp"
#include "tessarin_proto/transport.hpp"
#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::ssn_flow {

inline constexpr std::string_view kSsnLogTarget = "tessarin_session::actor::ssn_flow";

using tessarin_proto::ssn::SsnAgreement;
using tessarin_proto::ssn::SsnOffer;
using tessarin_proto::ssn::SsnThread;
using xmpp::xep::ssn::SsnAnswer;
using xmpp::xep::ssn::SsnStanza;

// How one negotiation ended.
enum class SsnOutcomeKind { Agreed, Declined, Cancelled, Unanswered, Unsupported };

struct SsnOutcome {
  SsnOutcomeKind kind = SsnOutcomeKind::Unsupported;
  // Set for Agreed only.
  std::optional<SsnAgreement> agreement;

  bool operator==(const SsnOutcome&) const = default;
};

// The change a finished exchange makes to the chat.
struct ModeAction {
  struct Set {
    tessarin_core::enums::ChatEncryptionMode mode;
    bool operator==(const Set&) const = default;
  };
  struct AutoDetect {
    bool omemo2_enabled = false;
    bool operator==(const AutoDetect&) const = default;
  };
  std::variant<Set, AutoDetect> value;

  // What an agreement means: "none" is plaintext whatever version comes with it; "e2e" takes
  // its version, or leaves the choice to the devices (OMEMO 2 allowed exactly when preferred).
  static ModeAction of_agreement(const SsnAgreement& agreement,
                                 tessarin_core::enums::ChatEncryptionMode preferred);
  // The action of an initiator's outcome: the agreement's, else the devices decide.
  static ModeAction of_outcome(const SsnOutcome& outcome,
                               tessarin_core::enums::ChatEncryptionMode preferred, bool use_omemo2);

  // Sends the change to the session for the chat and awaits its answer, which is dropped.
  rt::Task<void> apply(rt::Addr<XmppActor> session, tessarin_core::models::ChatId chat) const;

  bool operator==(const ModeAction&) const = default;
};

// The debug forms of log lines.
std::string ssn_outcome_text(const SsnOutcome& outcome);
std::string ssn_offer_text(const SsnOffer& offer);
std::string ssn_agreement_text(const std::optional<SsnAgreement>& agreement);

// Whether the contact receives the account's presence (roster subscription "from" or "both").
// No row or a failing read: no.
rt::Task<bool> shares_our_presence(tessarin_data::db::Pool pool, std::string account,
                                   std::string jid);

// The outcome of the peer's answer to `offer`: an agreement outside the offer is cancelled.
SsnOutcome answer_outcome(const SsnOffer& offer, const SsnAnswer& answer);

// The initiator's wait: a Response of `thread` from any resource of `peer`.
bool is_ssn_answer(const tessarin_proto::events::AppEvent& event, const xmpp::BareJid& peer,
                   const SsnThread& thread);

// What one negotiation is given, read when it starts.
struct SsnFlowParams {
  tessarin_core::enums::ChatEncryptionMode preferred_encryption =
      tessarin_core::enums::ChatEncryptionMode::Plaintext;
  xmpp::BareJid account;
  xmpp::BareJid peer;
  rt::Addr<tessarin_proto::events::EventBus> event_bus;
  std::optional<tessarin_proto::transport::XmppSender> sender;
  std::optional<rt::Addr<XmppActor>> session;
  bool use_omemo2 = false;
};

class SsnNegotiationFlow {
 public:
  explicit SsnNegotiationFlow(SsnFlowParams params) : params_(std::move(params)) {}

  // Negotiates with the first resource of the peer that advertises the protocol, then applies
  // the mode action of the outcome, whatever it is.
  rt::Task<SsnOutcome> execute();

  rt::Duration timeout = std::chrono::seconds(30);

 private:
  rt::Task<std::optional<xmpp::Jid>> ssn_resource();
  rt::Task<SsnOutcome> negotiate(xmpp::Jid resource);

  SsnFlowParams params_;
};

// What the closing of an unclaimed answer and the answer to a peer's stanza need of the session.
struct SsnPeerContext {
  // None: the account text is no bare JID.
  std::optional<xmpp::BareJid> account;
  std::optional<tessarin_proto::transport::XmppSender> sender;
  rt::Addr<tessarin_proto::events::EventBus> event_bus;
  std::optional<rt::Addr<XmppActor>> session;
};

// Offers a peer's answer or completion to the waiting flows; one nobody takes is closed (a
// completion refused, an accepted completion terminated) for contacts who see our presence.
rt::Task<void> receive_ssn_reply(SsnPeerContext context, tessarin_proto::ssn::SsnReceived received);

// Answers a peer's request, continuation, renegotiation or termination, for contacts who see our
// presence only.
rt::Task<void> answer_ssn(SsnPeerContext context, tessarin_proto::ssn::SsnReceived received);

// Whether an opened chat is to be negotiated: no mode stored yet and the contact sees our
// presence.
rt::Task<bool> ssn_negotiable(xmpp::BareJid account, std::string chat);

// Ends every running negotiation at once: no mode action follows, nothing more is sent.
void cancel_ssn_negotiations(XmppActor& actor);

}  // namespace tessarin_session::actor::ssn_flow
