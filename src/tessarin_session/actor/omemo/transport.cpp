// The session's OMEMO transport (ActorOmemoTransport of omemo.hpp).

#include <utility>

#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/manager/pubsub.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/ops.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0060_pubsub.hpp"

namespace tessarin_session::actor::omemo {
namespace {

namespace manager = tessarin_crypto::omemo::manager;

// The engine's marker over an error answer it reacts to; other failures pass unchanged.
base::Error transport_iq_error(const ops::IqError& failure) {
  base::Error error = failure.to_error();
  const auto& stanza_error = failure.stanza_error();
  // A failure that carries no stanza error has nothing to derive a marker from, so it goes back as
  // it is.
  if (!stanza_error) return error;
  return manager::omemo_iq_error(std::move(error), *stanza_error);
}

}  // namespace

ActorOmemoTransport::ActorOmemoTransport(std::string account,
                                         tessarin_proto::transport::XmppSender sender,
                                         rt::Addr<XmppActor> actor)
    : account(std::move(account)), sender(std::move(sender)), actor(std::move(actor)) {}

rt::Task<base::Result<std::optional<xmpp::Element>>> ActorOmemoTransport::iq(
    std::optional<std::string> target, xmpp::Element payload, manager::IqKind kind) {
  // The same id goes into the stanza and to the round trip, which needs it to match the answer; it
  // is moved away only after the stanza has its copy.
  std::string id = tessarin_core::time::unique_id("omemo");
  xmpp::Element stanza =
      xmpp::make_iq(kind == manager::IqKind::Set ? xmpp::IqType::Set : xmpp::IqType::Get, id);
  // For the account a@x, the target a@x gets no `to`, while a@x/phone differs and is addressed
  // like any other JID.
  if (target && *target != account) {
    auto jid = xmpp::Jid::parse(*target);
    if (!jid) {
      // Returned before anything is sent, so a bad target never leaves a request waiting for an
      // answer.
      co_return base::fail("invalid OMEMO target '" + *target + "': " + jid.error().to_string());
    }
    stanza.set_attr("to", jid->str());
  }
  stanza.append(std::move(payload));
  auto round_trip = ops::iq_round_trip_raw(sender, actor, std::move(id), std::move(stanza));
  ops::IqOutcome outcome = co_await std::move(round_trip);
  // An error answer from the server ends here too, as a failed result and not as an element.
  if (!outcome) co_return transport_iq_error(outcome.error());
  co_return std::move(*outcome);
}

rt::Task<base::Result<void>> ActorOmemoTransport::subscribe(std::string target, std::string node) {
  auto jid = xmpp::Jid::parse(target);
  if (!jid) {
    co_return base::fail("invalid subscribe target '" + target + "': " + jid.error().to_string());
  }
  std::string id = tessarin_core::time::unique_id("omemo-sub");
  xmpp::Element stanza = xmpp::make_iq(xmpp::IqType::Set, id);
  // Set even when the target is the own account, unlike in iq().
  stanza.set_attr("to", jid->str());
  // The `jid` attribute names the subscriber, which is the account's bare JID, whereas `to` names
  // whose node it is.
  stanza.append(xmpp::Element("pubsub", std::string(xmpp::xep::pubsub::kNs))
                    .append(xmpp::Element("subscribe", std::string(xmpp::xep::pubsub::kNs))
                                .set_attr("node", std::move(node))
                                .set_attr("jid", account)));
  auto round_trip = ops::iq_round_trip_raw(sender, actor, std::move(id), std::move(stanza));
  // The engine does not depend on the subscription: whatever came back is dropped.
  (void)co_await std::move(round_trip);
  co_return base::ok();
}

rt::Task<base::Result<void>> ActorOmemoTransport::message(std::string target,
                                                          xmpp::Element payload) {
  auto jid = xmpp::Jid::parse(target);
  if (!jid) co_return base::fail("invalid OMEMO message target: " + jid.error().to_string());
  xmpp::Element stanza = xmpp::make_message(xmpp::MessageType::Chat);
  stanza.set_attr("to", jid->str());
  stanza.append(std::move(payload));
  // Asks servers to keep the message for a recipient who is offline, since a message with only an
  // encrypted payload has no body to suggest it.
  stanza.append(tessarin_crypto::omemo::protocol::build_store_hint());
  // Success means the stanza was handed to the sender; no answer is awaited, so delivery stays
  // unknown.
  co_return sender.send_stanza(std::move(stanza));
}

rt::Task<base::Result<xmpp::Element>> ActorOmemoTransport::seal_chat(xmpp::Element stanza) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message ||
      xmpp::message_type(stanza) != xmpp::MessageType::Chat) {
    co_return stanza;
  }
  auto to = xmpp::stanza_to(stanza);
  // Without a recipient there is no chat whose encryption could be looked up.
  if (!to || !*to) co_return stanza;
  // The chat is keyed by bare JID, so a stanza to bob@y/phone is treated under bob@y.
  std::string chat = (*to)->to_bare().str();
  // Works on the stanza in this frame, which is returned afterwards with its payloads sealed or,
  // for a chat that does not use OMEMO 2, as it came.
  auto sealing =
      ops::encryption::encrypt_transient_payloads(std::move(chat), account, *this, stanza, false);
  auto sealed = co_await std::move(sealing);
  // The error takes the stanza's place, so a caller does not get the unsealed one back to send.
  if (!sealed) co_return std::move(sealed.error());
  co_return stanza;
}

}  // namespace tessarin_session::actor::omemo
