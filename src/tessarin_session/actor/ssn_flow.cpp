/*
 * Settles a chat's encryption with a contact's client over stanza session negotiation and turns
 * the result into one message to the session actor. The initiator looks up a capable resource,
 * sends an offer, judges the answer and confirms it. The answering side picks an agreement from a
 * peer's offer and waits for the completion. The two meet on the event bus: receive_ssn_reply
 * publishes a peer's stanza there, and a waiting flow claims it by sender and thread, so a waiter
 * has to be set up before its stanza is sent. Both sides end in a ModeAction, which the session
 * carries out.
 */
#include "tessarin_session/actor/ssn_flow.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/i18n.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/presence.hpp"
#include "tessarin_data/db/roster.hpp"
#include "tessarin_proto/ops/encryption.hpp"
#include "tessarin_proto/ops/encryption_notices.hpp"
#include "tessarin_proto/ops/liveness.hpp"
#include "tessarin_session/actor/messages/account_services.hpp"
#include "tessarin_session/actor/ops/avatars.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::ssn_flow {
namespace {

using tessarin_core::enums::ChatEncryptionMode;
using tessarin_proto::events::AppEvent;
using tessarin_proto::events::SsnReplied;
using xmpp::xep::ssn::SsnOmemoVersion;
using xmpp::xep::ssn::SsnSecurity;
namespace ssn = tessarin_proto::ssn;
namespace policy = tessarin_proto::ops::encryption;

// Compared as a whole string with each feature a resource advertises, so a longer or differently
// cased name does not match.
constexpr std::string_view kSsnFeature = "urn:xmpp:ssn";

std::string_view ssn_security_name(SsnSecurity security) {
  return security == SsnSecurity::EndToEndEncryption ? "EndToEndEncryption" : "NotRequired";
}

std::string_view ssn_version_name(SsnOmemoVersion version) {
  return version == SsnOmemoVersion::Omemo2 ? "Omemo2" : "OmemoLegacy";
}

// Joins the names as "[Omemo2, OmemoLegacy]"; an empty list gives "[]". `name` maps one value to
// its text, so one template serves both the security and the version lists.
template <class T, class Name>
std::string ssn_list_text(const std::vector<T>& values, Name name) {
  std::string text = "[";
  for (const T& value : values) {
    // Longer than the opening bracket means that a value has been written already, so the
    // separator goes between values and not before the first.
    if (text.size() > 1) text += ", ";
    text += name(value);
  }
  return text + "]";
}

// Written for the log, for example "SsnAgreement { security: EndToEndEncryption, omemo:
// Some(Omemo2) }", with "omemo: None" when no version was agreed.
std::string ssn_agreement_body(const SsnAgreement& agreement) {
  std::string text = "SsnAgreement { security: ";
  text += ssn_security_name(agreement.security);
  text += ", omemo: ";
  text += agreement.omemo ? "Some(" + std::string(ssn_version_name(*agreement.omemo)) + ")"
                          : std::string("None");
  return text + " }";
}

// The answering side's wait: a Completion of `thread` from exactly the requesting resource.
const SsnStanza::Completion* ssn_completion_from(const AppEvent& event, const xmpp::Jid& peer,
                                                 const SsnThread& thread) {
  const auto* replied = event.get_if<SsnReplied>();
  // The full address is compared here, resource included, whereas is_ssn_answer compares bare
  // addresses. A completion from another device of the same contact therefore leaves the waiter
  // waiting.
  if (!replied || replied->from.str() != peer.str()) return nullptr;
  const auto* completion = std::get_if<SsnStanza::Completion>(&replied->stanza.value);
  return completion && completion->thread == thread ? completion : nullptr;
}

// Works because each kind of stanza carries a `thread` member; a new kind without one would not
// compile. The spelled-out return type keeps this a reference into `stanza`, so the result is
// valid only while that stanza lives and has not been moved from.
const SsnThread& ssn_thread_of(const SsnStanza& stanza) {
  return std::visit([](const auto& kind) -> const SsnThread& { return kind.thread; }, stanza.value);
}

// The stanza that closes an answer nobody waits for: a usable answer is refused, an accepted
// completion terminated.
std::optional<xmpp::Element> ssn_closing_stanza(const ssn::SsnReceived& received) {
  if (const auto* response = std::get_if<SsnStanza::Response>(&received.stanza.value)) {
    // A decline already ends the exchange, so there is nothing to close. An answer that is
    // Unusable goes on to the refusal below, just like an accepted one.
    if (std::holds_alternative<SsnAnswer::Declined>(response->answer.value)) return std::nullopt;
    return ssn::build_completion(received.sender, response->thread, false);
  }
  if (const auto* completion = std::get_if<SsnStanza::Completion>(&received.stanza.value)) {
    // A completion that was itself a refusal leaves nothing to terminate and falls through to
    // nullopt, as do the stanza kinds not named here.
    if (completion->accepted) return ssn::build_terminate(received.sender, completion->thread);
  }
  return std::nullopt;
}

// A failed send is logged and otherwise ignored, so callers carry on as if it had left. `what` is
// put directly before the error text and has to bring its own separator, as in "reply failed: ".
void send_ssn_or_warn(const tessarin_proto::transport::XmppSender& sender, xmpp::Element stanza,
                      std::string_view what) {
  if (auto sent = sender.send_stanza(std::move(stanza)); !sent) {
    base::log::warn(kSsnLogTarget, "SSN: {}{}", what, sent.error().to_string());
  }
}

// Yields nullopt when the address is no valid chat id; both flows then skip the mode change and
// still finish.
std::optional<tessarin_core::models::ChatId> ssn_chat_of(const xmpp::BareJid& jid) {
  auto chat = tessarin_core::models::ChatId::from_str(jid.str());
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

// The answer to one peer's request.
class SsnAnswerFlow {
 public:
  // Dereferences `account` and `sender` unchecked, so the caller must have made sure of both, as
  // answer_ssn does. `session` may be missing: the peer is still answered, but no mode is applied.
  SsnAnswerFlow(const SsnPeerContext& context, xmpp::Jid peer, SsnStanza::Request request)
      : account_(*context.account),
        peer_(std::move(peer)),
        request_(std::move(request)),
        sender_(*context.sender),
        event_bus_(context.event_bus),
        session_(context.session) {}

  // Picks the agreement, sends it, tells the user if a stored mode stays, and then waits for the
  // completion. Whether the chat had a mode is read once at the start and decides at the end
  // whether the result may change it.
  rt::Task<void> execute(tessarin_data::db::Pool pool) {
    const xmpp::BareJid chat = peer_.to_bare();
    auto asking = policy::chat_mode_unset(pool, account_.str(), chat.str());
    const bool unset = co_await std::move(asking);
    // Without a stored mode the preferred encryption stands in for the chat's mode when the offer
    // is judged. With one, the stored mode is used, so that the answer matches what the chat will
    // keep.
    ChatEncryptionMode current = preferred_encryption_;
    if (!unset) {
      auto reading = tessarin_crypto::omemo::store::SignalStore::get_chat_mode(pool, account_.str(),
                                                                               chat.str());
      auto word = co_await std::move(reading);
      // A stored mode that cannot be read counts as Plaintext.
      current = word ? tessarin_core::enums::from_protocol<ChatEncryptionMode>(*word)
                     : ChatEncryptionMode::Plaintext;
    }
    // A requirement we do not know rules out an agreement, whatever else the offer holds; the
    // answer then goes out with none.
    const std::optional<SsnAgreement> agreement =
        request_.unknown_required ? std::nullopt
                                  : ssn::choose(current, use_omemo2_, request_.offer);
    std::optional<rt::Task<std::optional<tessarin_proto::events::SharedEvent>>> completion;
    // Made only if there is an agreement to complete, since without one the flow returns before
    // the wait.
    if (agreement) completion.emplace(completion_waiter());
    base::log::info(kSsnLogTarget, "SSN: answering {} thread={} offer={} with {}", peer_.str(),
                    request_.thread.id, ssn_offer_text(request_.offer),
                    ssn_agreement_text(agreement));
    if (auto sent = sender_.send_stanza(ssn::build_response(peer_, request_.thread, agreement));
        !sent) {
      base::log::warn(kSsnLogTarget, "SSN: answer to {} failed: {}", peer_.str(),
                      sent.error().to_string());
      // The peer has not received an answer, so there is no completion to wait for, no notice to
      // show and no mode to apply.
      co_return;
    }
    // The chat keeps its own mode whatever was agreed, so the user is told about the suggestion.
    // This happens without an agreement too, hence its place before the return below.
    if (!unset) {
      auto telling = explain_kept(pool, chat, current);
      co_await std::move(telling);
    }
    if (!agreement) co_return;
    auto event = co_await std::move(*completion);
    // The event is empty when the wait ran out. The pointer refers into the event, which stays in
    // this frame for as long as it is used. No completion and a refusing one both give accepted =
    // false.
    const SsnStanza::Completion* completed =
        event && *event ? ssn_completion_from(**event, peer_, request_.thread) : nullptr;
    const bool accepted = completed && completed->accepted;
    base::log::info(kSsnLogTarget, "SSN: {} thread={} {} completed={}", peer_.str(),
                    request_.thread.id, ssn_agreement_body(*agreement), accepted);
    // A stored mode is never overwritten from here; for such a chat the wait served the log line
    // only.
    if (!unset || !session_) co_return;
    const auto chat_id = ssn_chat_of(chat);
    if (!chat_id) co_return;
    // A refused or missing completion does not put the agreement into force. The choice goes to
    // the devices instead, with OMEMO 2 allowed as the setting says.
    const ModeAction action = accepted ? ModeAction::of_agreement(*agreement, preferred_encryption_)
                                       : ModeAction{ModeAction::AutoDetect{use_omemo2_}};
    auto applying = action.apply(*session_, *chat_id);
    co_await std::move(applying);
  }

 private:
  // Registered before the response leaves, so that an immediate completion is not lost.
  rt::Task<std::optional<tessarin_proto::events::SharedEvent>> completion_waiter() const {
    return tessarin_proto::events::await_event(
        event_bus_,
        [peer = peer_, thread = request_.thread](const AppEvent& event) {
          // The predicate owns copies of the address and the thread, so it does not depend on the
          // flow's members while it is registered.
          return ssn_completion_from(event, peer, thread) != nullptr;
        },
        timeout_);
  }

  // Publishes a notice in the chat, naming the contact and the label of the mode that stays.
  rt::Task<void> explain_kept(tessarin_data::db::Pool pool, const xmpp::BareJid& chat,
                              ChatEncryptionMode current) const {
    std::string text = tessarin_core::i18n::gettext_fmt(
        "%1 suggested encryption settings for this chat. It stays %2.",
        {chat.str(), policy::encryption_mode_label(current)});
    return policy::publish_encryption_feedback(std::move(pool), account_.str(), event_bus_,
                                               chat.str(), std::move(text));
  }

  // How long the answering side waits for the completion.
  rt::Duration timeout_ = std::chrono::seconds(30);
  // This setting and the next are read when the flow is built, so a change during the wait does
  // not affect a negotiation under way.
  ChatEncryptionMode preferred_encryption_ = tessarin_core::settings::preferred_encryption();
  bool use_omemo2_ = tessarin_core::settings::use_omemo2();
  xmpp::BareJid account_;
  xmpp::Jid peer_;
  SsnStanza::Request request_;
  tessarin_proto::transport::XmppSender sender_;
  rt::Addr<tessarin_proto::events::EventBus> event_bus_;
  std::optional<rt::Addr<XmppActor>> session_;
};

}  // namespace

ModeAction ModeAction::of_agreement(const SsnAgreement& agreement, ChatEncryptionMode preferred) {
  // Has to come before the version is looked at: NotRequired together with Omemo2 would otherwise
  // switch the chat to Omemo2.
  if (agreement.security == SsnSecurity::NotRequired) return {Set{ChatEncryptionMode::Plaintext}};
  if (!agreement.omemo) return {AutoDetect{preferred == ChatEncryptionMode::Omemo2}};
  return {Set{*agreement.omemo == SsnOmemoVersion::Omemo2 ? ChatEncryptionMode::Omemo2
                                                          : ChatEncryptionMode::OmemoLegacy}};
}

// `preferred` matters only for an agreement without a version, `use_omemo2` only when there is no
// agreement. Agreed with an empty agreement is treated like a failure and goes to detection.
ModeAction ModeAction::of_outcome(const SsnOutcome& outcome, ChatEncryptionMode preferred,
                                  bool use_omemo2) {
  if (outcome.kind == SsnOutcomeKind::Agreed && outcome.agreement) {
    return of_agreement(*outcome.agreement, preferred);
  }
  return {AutoDetect{use_omemo2}};
}

// Reads `value` of this object from inside a coroutine, so the action must outlive the task. Both
// flows keep it in a local until the await is over.
rt::Task<void> ModeAction::apply(rt::Addr<XmppActor> session,
                                 tessarin_core::models::ChatId chat) const {
  if (const auto* set = std::get_if<Set>(&value)) {
    // `negotiated` tells the session that the mode comes from an exchange with the peer.
    auto setting = session.send(messages::SetChatEncryptionMode{
        .chat = std::move(chat),
        .mode = std::string(tessarin_core::enums::as_protocol(set->mode)),
        .negotiated = true});
    (void)co_await std::move(setting);
    co_return;
  }
  // Not a Set, so the variant holds AutoDetect and the unchecked std::get below is in order.
  auto detecting = session.send(messages::AutoDetectChatEncryption{
      .chat = std::move(chat), .omemo2_enabled = std::get<AutoDetect>(value).omemo2_enabled});
  (void)co_await std::move(detecting);
}

std::string ssn_outcome_text(const SsnOutcome& outcome) {
  switch (outcome.kind) {
    case SsnOutcomeKind::Agreed:
      return "Agreed(" + (outcome.agreement ? ssn_agreement_body(*outcome.agreement) : "") + ")";
    case SsnOutcomeKind::Declined:
      return "Declined";
    case SsnOutcomeKind::Cancelled:
      return "Cancelled";
    case SsnOutcomeKind::Unanswered:
      return "Unanswered";
    case SsnOutcomeKind::Unsupported:
      // Leaves the switch for the return after it, which also gives the function a result for a
      // value outside the enumerators.
      break;
  }
  return "Unsupported";
}

std::string ssn_offer_text(const SsnOffer& offer) {
  return "SsnOffer { security: " + ssn_list_text(offer.security, ssn_security_name) +
         ", omemo: " + ssn_list_text(offer.omemo, ssn_version_name) + " }";
}

std::string ssn_agreement_text(const std::optional<SsnAgreement>& agreement) {
  return agreement ? "Some(" + ssn_agreement_body(*agreement) + ")" : std::string("None");
}

// An error and a missing row are two separate layers of the result, hence the double test before
// the subscription is read. With "to" we see the contact's presence but it does not see ours, so
// that counts as no.
rt::Task<bool> shares_our_presence(tessarin_data::db::Pool pool, std::string account,
                                   std::string jid) {
  auto loading = tessarin_data::db::roster::load_roster_item(std::move(pool), std::move(account),
                                                             std::move(jid));
  auto item = co_await std::move(loading);
  if (!item || !*item) co_return false;
  const auto subscription = (*item)->subscription;
  co_return subscription == xmpp::roster::Subscription::From ||
      subscription == xmpp::roster::Subscription::Both;
}

// Cancelled and Declined differ in what follows: negotiate sends a refusing completion after
// Cancelled and nothing after Declined.
SsnOutcome answer_outcome(const SsnOffer& offer, const SsnAnswer& answer) {
  if (const auto* accepted = std::get_if<SsnAnswer::Accepted>(&answer.value)) {
    // The peer's choice is checked against our own offer. If only OmemoLegacy was offered and the
    // peer accepts Omemo2, the result is Cancelled and the chat is not set to Omemo2.
    if (ssn::permits(offer, accepted->agreement)) {
      return {SsnOutcomeKind::Agreed, accepted->agreement};
    }
    base::log::warn(kSsnLogTarget, "SSN: answer {} was never offered; cancelling",
                    ssn_agreement_body(accepted->agreement));
    return {SsnOutcomeKind::Cancelled, std::nullopt};
  }
  if (std::holds_alternative<SsnAnswer::Unusable>(answer.value)) {
    return {SsnOutcomeKind::Cancelled, std::nullopt};
  }
  return {SsnOutcomeKind::Declined, std::nullopt};
}

// negotiate reads the event it gets without checking its type again, so the tests for SsnReplied
// and Response made here must stay.
bool is_ssn_answer(const AppEvent& event, const xmpp::BareJid& peer, const SsnThread& thread) {
  const auto* replied = event.get_if<SsnReplied>();
  if (!replied || replied->from.to_bare().str() != peer.str()) return false;
  const auto* response = std::get_if<SsnStanza::Response>(&replied->stanza.value);
  return response && response->thread == thread;
}

// Looks for a resource, negotiates with it and applies the result. Unsupported is the starting
// value, so a peer without a capable resource still leads to detection by the devices, provided
// there is a session.
rt::Task<SsnOutcome> SsnNegotiationFlow::execute() {
  auto finding = ssn_resource();
  const std::optional<xmpp::Jid> resource = co_await std::move(finding);
  SsnOutcome outcome{SsnOutcomeKind::Unsupported, std::nullopt};
  if (resource) {
    auto negotiating = negotiate(*resource);
    outcome = co_await std::move(negotiating);
  }
  const auto chat = ssn_chat_of(params_.peer);
  if (params_.session && chat) {
    const ModeAction action =
        ModeAction::of_outcome(outcome, params_.preferred_encryption, params_.use_omemo2);
    auto applying = action.apply(*params_.session, *chat);
    co_await std::move(applying);
  }
  co_return outcome;
}

// Goes through the peer's stored resources in the order the database returns them and stops at the
// first that lists the feature. Without a connection or a readable database the answer is "none",
// which execute reports as Unsupported.
rt::Task<std::optional<xmpp::Jid>> SsnNegotiationFlow::ssn_resource() {
  if (!params_.sender || !params_.session) co_return std::nullopt;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::nullopt;
  auto loading = tessarin_data::db::presence::load_resource_caps(*pool, params_.account.str(),
                                                                 params_.peer.str());
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::nullopt;
  ops::avatars::ActorIqRequester requester(*params_.sender, *params_.session);
  for (auto& [resource, ver] : *rows) {
    const std::string candidate = params_.peer.str() + "/" + resource;
    // A resource stored without a capabilities version is asked about with an empty one. If its
    // features cannot be had, it is skipped and the next is tried.
    auto asking = tessarin_proto::ops::liveness::caps_features(
        requester, *pool, params_.account.str(), candidate, ver.value_or(std::string()));
    const auto features = co_await std::move(asking);
    if (!features ||
        std::ranges::find(features->features, kSsnFeature) == features->features.end()) {
      continue;
    }
    auto parsed = xmpp::Jid::parse(candidate);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed);
  }
  co_return std::nullopt;
}

rt::Task<SsnOutcome> SsnNegotiationFlow::negotiate(xmpp::Jid resource) {
  // Each negotiation gets a new thread, so a late answer to an earlier one does not match this
  // one's waiter.
  const SsnThread thread = ssn::new_thread();
  // Has to exist before the request is sent; an answer arriving at once would otherwise find no
  // waiter and be closed as unclaimed.
  auto answer = tessarin_proto::events::await_event(
      params_.event_bus,
      [peer = params_.peer, thread](const AppEvent& event) {
        return is_ssn_answer(event, peer, thread);
      },
      timeout);
  const SsnOffer offer = ssn::offered_for(params_.preferred_encryption, params_.use_omemo2);
  base::log::debug(kSsnLogTarget, "SSN: requesting {} from {} thread={}", ssn_offer_text(offer),
                   resource.str(), thread.id);
  if (auto sent = params_.sender->send_stanza(ssn::build_request(resource, thread, offer)); !sent) {
    base::log::warn(kSsnLogTarget, "SSN: request to {} failed: {}", resource.str(),
                    sent.error().to_string());
    // The request did not leave, so waiting out the timeout would be pointless.
    co_return SsnOutcome{SsnOutcomeKind::Unanswered, std::nullopt};
  }
  const auto event = co_await std::move(answer);
  if (!event || !*event) co_return SsnOutcome{SsnOutcomeKind::Unanswered, std::nullopt};
  // Both accesses are unchecked because is_ssn_answer let only a Response through. The reference
  // points into `event`, which lives to the end of the function.
  const auto& response =
      std::get<SsnStanza::Response>((*event)->get_if<SsnReplied>()->stanza.value);
  const SsnOutcome outcome = answer_outcome(offer, response.answer);
  // The peer waits for a word after an accepted answer: true confirms it, false refuses one that
  // was outside the offer or unusable. If this send fails, the outcome stays as it is and the mode
  // is still applied.
  if (outcome.kind == SsnOutcomeKind::Agreed || outcome.kind == SsnOutcomeKind::Cancelled) {
    send_ssn_or_warn(
        *params_.sender,
        ssn::build_completion(resource, thread, outcome.kind == SsnOutcomeKind::Agreed),
        "completion to " + resource.str() + " failed: ");
  }
  co_return outcome;
}

// First offers the reply to the running flows, and only if none takes it sends a closing stanza.
// Nothing is sent to contacts without a subscription to our presence.
rt::Task<void> receive_ssn_reply(SsnPeerContext context, ssn::SsnReceived received) {
  std::optional<xmpp::Element> closing = ssn_closing_stanza(received);
  bool taken = false;
  // A sender without a resource cannot be offered to the flows and counts as unclaimed.
  if (auto from = received.sender.to_full()) {
    auto offering = context.event_bus.send(tessarin_proto::events::PublishEventToWaiters::from(
        AppEvent{SsnReplied{.from = std::move(*from), .stanza = received.stanza}}));
    auto offered = co_await std::move(offering);
    // True only if the bus answered and a waiter took the event; a bus that cannot be reached
    // counts as not taken.
    taken = offered && *offered;
  }
  // Checked before the database is opened, so a claimed reply or one that needs no closing costs
  // no read.
  if (taken || !context.sender || !closing || !context.account) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  auto asking = shares_our_presence(*pool, context.account->str(), received.sender.to_bare().str());
  if (!co_await std::move(asking)) {
    base::log::debug(kSsnLogTarget, "SSN: ignoring unclaimed reply from {}, not subscribed",
                     received.sender.str());
    co_return;
  }
  base::log::info(kSsnLogTarget, "SSN: no flow took the reply from {}; closing it",
                  received.sender.str());
  send_ssn_or_warn(*context.sender, std::move(*closing),
                   "closing reply to " + received.sender.str() + " failed: ");
}

// Checks the subscription first and then acts on the kind of stanza. A request runs a whole
// SsnAnswerFlow, including its wait for the completion; the other kinds handled here get a single
// stanza back. A Response or Completion passes through without effect.
rt::Task<void> answer_ssn(SsnPeerContext context, ssn::SsnReceived received) {
  if (!context.sender || !context.account) co_return;
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  const std::string from = received.sender.str();
  auto asking = shares_our_presence(*pool, context.account->str(), received.sender.to_bare().str());
  if (!co_await std::move(asking)) {
    base::log::debug(kSsnLogTarget, "SSN: ignoring {}, not subscribed to our presence", from);
    co_return;
  }
  // Refers into received.stanza. The request branch moves that content out and so must not use
  // `thread`; the other branches may.
  const SsnThread& thread = ssn_thread_of(received.stanza);
  if (auto* request = std::get_if<SsnStanza::Request>(&received.stanza.value)) {
    SsnAnswerFlow flow(context, received.sender, std::move(*request));
    auto answering = flow.execute(*pool);
    co_await std::move(answering);
  } else if (const auto* cont = std::get_if<SsnStanza::Continue>(&received.stanza.value)) {
    base::log::debug(kSsnLogTarget, "SSN: {} continues thread={} on {}", from, thread.id,
                     cont->resource);
    send_ssn_or_warn(*context.sender,
                     ssn::build_continue_ack(received.sender, thread, cont->resource),
                     "reply failed: ");
  } else if (std::holds_alternative<SsnStanza::Terminate>(received.stanza.value)) {
    base::log::debug(kSsnLogTarget, "SSN: {} terminated thread={}", from, thread.id);
    send_ssn_or_warn(*context.sender, ssn::build_terminate_ack(received.sender, thread),
                     "reply failed: ");
  } else if (std::holds_alternative<SsnStanza::Renegotiate>(received.stanza.value)) {
    base::log::debug(kSsnLogTarget, "SSN: refusing renegotiation from {} thread={}", from,
                     thread.id);
    send_ssn_or_warn(*context.sender, ssn::build_renegotiate_refusal(received.sender, thread),
                     "reply failed: ");
  }
}

// Gives the reason in the log when a chat is ruled out by its stored mode or its subscription. A
// database that cannot be opened means no.
rt::Task<bool> ssn_negotiable(xmpp::BareJid account, std::string chat) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return false;
  base::log::debug(kSsnLogTarget, "SSN: checking {} for negotiation", chat);
  auto unset = policy::chat_mode_unset(*pool, account.str(), chat);
  if (!co_await std::move(unset)) {
    base::log::debug(kSsnLogTarget, "SSN: not negotiating with {}, encryption mode already set",
                     chat);
    co_return false;
  }
  auto sharing = shares_our_presence(*pool, account.str(), chat);
  if (!co_await std::move(sharing)) {
    base::log::debug(kSsnLogTarget, "SSN: not negotiating with {}, not subscribed to our presence",
                     chat);
    co_return false;
  }
  co_return true;
}

void cancel_ssn_negotiations(XmppActor& actor) {
  // Empties the actor's map before the first abort, so the loop runs over a local map and the
  // actor already counts no negotiation as running. The same peer can then be negotiated with
  // again.
  auto running = std::exchange(actor.ssn_negotiations, {});
  for (auto& [jid, task] : running) task.abort();
}

}  // namespace tessarin_session::actor::ssn_flow
