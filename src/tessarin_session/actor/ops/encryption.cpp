/*
 * Gives the protocol layer's two sealing steps an OMEMO manager over the session's transport. Both
 * entries let anything but a message pass as a success, then open a manager for the account and
 * await it before they call the step of the same name. That step works on the caller's stanza by
 * reference, so the stanza must stay alive and otherwise untouched until the task ends.
 */
#include "tessarin_session/actor/ops/encryption.hpp"

#include <utility>

#include "xmpp/stanza.hpp"

namespace tessarin_session::actor::ops::encryption {

namespace sealing = tessarin_proto::ops::encryption;

rt::Task<base::Result<TransientSealOutcome>> encrypt_transient_payloads(
    std::string chat, std::string account, std::optional<omemo::ActorOmemoTransport> transport,
    xmpp::Element& stanza, bool is_group) {
  // Nothing but a message is sealed; the rest goes without touching the database.
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message) {
    co_return TransientSealOutcome::Unchanged;
  }
  omemo::WorkOmemoManager manager(std::move(transport));
  // `account` has to stay whole until the manager is open; it is moved into the sealing step
  // afterwards.
  auto opening = manager.open(account);
  co_await std::move(opening);
  auto encrypting = sealing::encrypt_transient_payloads(std::move(chat), std::move(account),
                                                        manager.get(), stanza, is_group);
  co_return co_await std::move(encrypting);
}

rt::Task<base::Result<void>> maybe_encrypt_stanza(
    std::string account, std::optional<omemo::ActorOmemoTransport> transport, xmpp::Element& stanza,
    std::string chat, bool is_group) {
  if (xmpp::stanza_kind(stanza) != xmpp::StanzaKind::Message) co_return base::ok();
  omemo::WorkOmemoManager manager(std::move(transport));
  auto opening = manager.open(account);
  co_await std::move(opening);
  auto encrypting = sealing::maybe_encrypt_stanza(std::move(account), manager.get(), stanza,
                                                  {std::move(chat), is_group, {}, {}});
  auto sealed = co_await std::move(encrypting);
  // A correction leaves no notice for the devices left out.
  if (!sealed) co_return std::move(sealed.error());
  co_return base::ok();
}

}  // namespace tessarin_session::actor::ops::encryption
