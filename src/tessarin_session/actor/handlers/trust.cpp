// Trust messages: the user's trust and distrust decisions about OMEMO identity keys, told to
// the account's other devices or to a contact. Always sealed with OMEMO 2, for verified devices
// only; never sent in the clear, never stored, never retried here.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/trust_message.hpp"
#include "tessarin_session/actor/handlers/chat_actions.hpp"
#include "tessarin_session/actor/ops/encryption.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::handlers {
namespace {

constexpr std::string_view kTrustLogTarget = "tessarin_session::actor::handlers";

rt::Task<SimpleResponse> send_trust_messages(std::string account,
                                             omemo::ActorOmemoTransport transport,
                                             tessarin_proto::transport::XmppSender sender,
                                             messages::SendTrustMessage request) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return SimpleResponse::failure("db open failed");
  tessarin_crypto::omemo::manager::OmemoManager manager(account, *pool, transport);
  // The own account's devices are always among those told; a contact is named besides.
  std::vector<std::string> others;
  if (request.recipient != account) others.push_back(request.recipient);
  // One trust message per OMEMO version the claims are about.
  for (xmpp::Element& payload : tessarin_proto::trust_message::build(request.claims)) {
    auto encrypting = manager.encrypt_trust_payload(others, std::move(payload));
    auto encrypted = co_await std::move(encrypting);
    if (!encrypted) {
      base::log::warn(kTrustLogTarget, "trust message encrypt failed: {}",
                      encrypted.error().to_string());
      co_return SimpleResponse::failure("encrypt failed");
    }
    // No verified device to tell.
    if (!*encrypted) continue;
    auto to = xmpp::Jid::parse(request.recipient);
    if (!to) co_return SimpleResponse::failure("invalid trust message recipient");
    xmpp::Element stanza = xmpp::make_message(xmpp::MessageType::Chat);
    stanza.set_attr("id", tessarin_core::time::unique_id("tm"));
    stanza.set_attr("to", to->str());
    ops::encryption::apply_encrypted_payloads(stanza, std::move(**encrypted));
    ops::encryption::add_encryption_fallback(stanza, true);
    if (auto sent = sender.send_stanza(std::move(stanza)); !sent) {
      base::log::warn(kTrustLogTarget, "trust message send failed: {}", sent.error().to_string());
      co_return SimpleResponse::failure("send failed");
    }
  }
  co_return SimpleResponse::ok();
}

}  // namespace

rt::Task<SimpleResponse> ChatActions::handle(messages::SendTrustMessage m, ActorContext&) {
  XmppActor& actor = self();
  if (!actor.conn.sender) co_return SimpleResponse::failure("not connected");
  std::string account = actor.current_own_bare();
  std::optional<omemo::ActorOmemoTransport> transport = omemo::omemo_transport(actor);
  if (!transport) co_return SimpleResponse::failure("XMPP transport unavailable");
  auto sending = send_trust_messages(std::move(account), std::move(*transport), *actor.conn.sender,
                                     std::move(m));
  co_return co_await std::move(sending);
}

}  // namespace tessarin_session::actor::handlers
