#pragma once

// Stanza session negotiation with one peer: whether a conversation is end-to-end encrypted and
// with which OMEMO version. The negotiation messages this client sends, the offer it makes for
// a chat, its answer to a peer's offer, and a received negotiation message as the inbound
// outcome carries it (xmpp/xep/0155_stanza_session_negotiation.hpp reads the message).

#include <optional>
#include <string>

#include "tessarin_core/enums.hpp"
#include "xmpp/element.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/xep/0004_data_forms.hpp"
#include "xmpp/xep/0155_stanza_session_negotiation.hpp"

namespace tessarin_proto::ssn {

using xmpp::xep::ssn::SsnAgreement;
using xmpp::xep::ssn::SsnOffer;
using xmpp::xep::ssn::SsnOmemoVersion;
using xmpp::xep::ssn::SsnSecurity;
using xmpp::xep::ssn::SsnThread;

struct SsnReceived {
  // The full `from` of the message.
  xmpp::Jid sender;
  xmpp::xep::ssn::SsnStanza stanza;
  bool operator==(const SsnReceived&) const = default;
};

// A fresh thread: an id made by unique_id("ssn"), no parent.
SsnThread new_thread();

// What this client offers for a chat in `mode`.
SsnOffer offered_for(tessarin_core::enums::ChatEncryptionMode mode, bool omemo2_enabled);

// The answer to a peer's offer; none refuses it.
std::optional<SsnAgreement> choose(tessarin_core::enums::ChatEncryptionMode mode,
                                   bool omemo2_enabled, const SsnOffer& offer);

// Whether the agreement stays inside the offer.
bool permits(const SsnOffer& offer, const SsnAgreement& agreement);

// A normal message to `peer` with the thread, the feature-negotiation form and a no-store hint.
xmpp::Element ssn_message(xmpp::Jid peer, const SsnThread& thread,
                          xmpp::xep::data_forms::DataForm form);

xmpp::Element build_request(xmpp::Jid peer, const SsnThread& thread, const SsnOffer& offer);
xmpp::Element build_response(xmpp::Jid peer, const SsnThread& thread,
                             const std::optional<SsnAgreement>& agreement);
xmpp::Element build_completion(xmpp::Jid peer, const SsnThread& thread, bool accepted);
xmpp::Element build_continue_ack(xmpp::Jid peer, const SsnThread& thread,
                                 const std::string& resource);
xmpp::Element build_terminate(xmpp::Jid peer, const SsnThread& thread);
xmpp::Element build_terminate_ack(xmpp::Jid peer, const SsnThread& thread);
xmpp::Element build_renegotiate_refusal(xmpp::Jid peer, const SsnThread& thread);

}  // namespace tessarin_proto::ssn
