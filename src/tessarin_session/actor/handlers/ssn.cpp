// The session's side of stanza session negotiations: one negotiation per peer as a task of the
// actor's context, the peers' answers offered to the waiting flows, and the peers' own
// negotiation stanzas answered.

#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/handlers/encryption.hpp"
#include "tessarin_session/actor/ssn_flow.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

// Runs one negotiation and forgets it when it ends; a cancelled one never reaches its end.
rt::Task<void> run_ssn_negotiation(XmppActor& actor, std::string jid,
                                   ssn_flow::SsnFlowParams params) {
  // The flow stays in this coroutine's frame until the end, so the execute task awaited below can
  // keep using it while it is suspended.
  ssn_flow::SsnNegotiationFlow flow(std::move(params));
  auto negotiating = flow.execute();
  const ssn_flow::SsnOutcome outcome = co_await std::move(negotiating);
  base::log::info(ssn_flow::kSsnLogTarget, "SSN: negotiation with {} finished: {}", jid,
                  ssn_flow::ssn_outcome_text(outcome));
  // Dropping the entry lets a later NegotiateSsn for the same peer start afresh; while it stands,
  // such a request is turned away. A task aborted earlier skips this line, so the code that aborts
  // it has to remove the entry itself.
  actor.ssn_negotiations.erase(jid);
}

// Gives no sender while the connection is unusable, even if the actor still holds one.
std::optional<tessarin_proto::transport::XmppSender> live_ssn_sender(const XmppActor& actor) {
  if (!actor.connection_usable()) return std::nullopt;
  return actor.conn.sender;
}

ssn_flow::SsnPeerContext ssn_peer_context(const XmppActor& actor) {
  auto account = xmpp::BareJid::parse(actor.routing_account());
  // An own address that does not parse is passed on as an empty account, whereas starting a
  // negotiation gives up in that case.
  return {.account = account ? std::optional(std::move(*account)) : std::nullopt,
          .sender = live_ssn_sender(actor),
          .event_bus = actor.bus,
          .session = actor.self_addr};
}

}  // namespace

void Encryption::handle(messages::NegotiateSsn m, ActorContext& ctx) {
  XmppActor& actor = self();
  // The key is taken first because the peer's JID is moved into the parameters below.
  std::string jid = m.jid.str();
  if (ssn_negotiations.contains(jid)) {
    base::log::debug(ssn_flow::kSsnLogTarget, "SSN: negotiation with {} already running", jid);
    return;
  }
  auto account = xmpp::BareJid::parse(actor.routing_account());
  if (!account) return;
  ssn_flow::SsnFlowParams params{
      .preferred_encryption = tessarin_core::settings::preferred_encryption(),
      .account = std::move(*account),
      .peer = std::move(m.jid),
      .event_bus = actor.bus,
      .sender = live_ssn_sender(actor),
      .session = actor.self_addr,
      .use_omemo2 = tessarin_core::settings::use_omemo2(),
  };
  // The task gets its own copy of the key, which is then moved into the map. The entry follows the
  // spawn because the abort handle comes from the spawned task.
  auto task = ctx.spawn(run_ssn_negotiation(actor, jid, std::move(params)));
  ssn_negotiations.emplace(std::move(jid), task.abort_handle());
}

rt::Task<void> Encryption::handle(messages::ReceiveSsnReply m, ActorContext&) {
  // The peer context is built from the actor's state before the first suspension, so a connection
  // change during the wait does not alter it.
  auto receiving = ssn_flow::receive_ssn_reply(ssn_peer_context(self()), std::move(m.received));
  co_await std::move(receiving);
}

rt::Task<void> Encryption::handle(messages::AnswerSsn m, ActorContext&) {
  auto answering = ssn_flow::answer_ssn(ssn_peer_context(self()), std::move(m.received));
  co_await std::move(answering);
}

}  // namespace tessarin_session::actor::handlers
