// The live-location elements of a sharing session: each position and the stop notice go out as
// transient stanzas, sealed with OMEMO 2 where the chat is encrypted and never sent in a chat
// that only legacy OMEMO protects (it cannot seal a message without a body).

#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::handlers {
namespace {

// Turns the two live-location messages into stanzas and passes both through one coroutine that
// checks the connection, seals the stanza and hands it to the sender. The steps must keep that
// order, as a chat with only legacy OMEMO is recognised by the sealing result. Each failure comes
// back as a SimpleResponse with a short reason.
constexpr std::string_view kLiveLocationLogTarget = "tessarin_session::actor::handlers";

// Owns its stanza because sealing changes it in place: the call returns an outcome, and the same
// stanza is then sent. The kind is a view that must outlive the awaits, which holds for the string
// literals the two handlers pass.
rt::Task<SimpleResponse> send_live_location_stanza(XmppActor& actor,
                                                   std::optional<xmpp::Element> stanza,
                                                   std::string chat, bool is_group,
                                                   std::string_view kind) {
  if (!actor.conn.sender) co_return SimpleResponse::failure("not connected");
  if (!stanza) co_return SimpleResponse::failure("invalid chat");
  std::string account = actor.current_own_bare();
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  // Copied before the await, because a suspend may reset the actor's sender while the sealing is
  // under way.
  tessarin_proto::transport::XmppSender sender = *actor.conn.sender;

  using ops::encryption::TransientSealOutcome;
  auto sealing = ops::encryption::encrypt_transient_payloads(
      chat, std::move(account), std::move(transport), *stanza, is_group);
  auto sealed = co_await std::move(sealing);
  if (!sealed) {
    base::log::error(kLiveLocationLogTarget, "failed to encrypt live location {}: {}", kind,
                     sealed.error().to_string());
    co_return SimpleResponse::failure("encrypt failed");
  }
  // Has to be caught before the send below, or the position would leave without encryption.
  if (*sealed == TransientSealOutcome::LegacyOnly) {
    base::log::warn(kLiveLocationLogTarget,
                    "dropping live location {} for {}: legacy OMEMO cannot encrypt a bodyless "
                    "payload",
                    kind, chat);
    co_return SimpleResponse::failure("live location needs OMEMO 2");
  }
  // Success means that the sender accepted the stanza, not that it reached the chat.
  if (auto sent = sender.send_stanza(std::move(*stanza)); !sent) {
    base::log::error(kLiveLocationLogTarget, "failed to send live location {}: {}", kind,
                     sent.error().to_string());
    co_return SimpleResponse::failure("send failed");
  }
  co_return SimpleResponse::ok();
}

}  // namespace

// An empty stanza is not checked here: the shared coroutine answers it with "invalid chat".
rt::Task<SimpleResponse> ChatActions::handle(messages::SendLiveLocationUpdate m, ActorContext&) {
  auto stanza = tessarin_proto::engine::outbound::build_live_location_update(
      m.chat.str(), m.is_group, m.latitude, m.longitude, m.session_id);
  auto sending =
      send_live_location_stanza(self(), std::move(stanza), m.chat.str(), m.is_group, "update");
  co_return co_await std::move(sending);
}

rt::Task<SimpleResponse> ChatActions::handle(messages::SendLiveLocationStop m, ActorContext&) {
  auto stanza = tessarin_proto::engine::outbound::build_live_location_stop(m.chat.str(), m.is_group,
                                                                           m.session_id);
  auto sending =
      send_live_location_stanza(self(), std::move(stanza), m.chat.str(), m.is_group, "stop");
  co_return co_await std::move(sending);
}

// The cast relies on this object being the ChatActions part of an XmppActor, so the class must not
// be created on its own.
XmppActor& ChatActions::self() {
  return static_cast<XmppActor&>(*this);
}

}  // namespace tessarin_session::actor::handlers
