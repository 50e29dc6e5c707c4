#pragma once

// The session's sealing of outgoing stanzas for a chat's stored encryption mode: the payloads
// without a body (chat states, markers, reactions, live locations) that travel inside OMEMO 2,
// and the corrected text of a message, in either OMEMO version. The steps are the protocol
// layer's (tessarin_proto::ops::encryption); these entries give them a manager over the
// session's transport. Part of tessarin_session::actor::ops.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/chat.hpp"
#include "tessarin_proto/ops/encryption_seal.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::ops::encryption {

using tessarin_proto::ops::encryption::add_encryption_fallback;
using tessarin_proto::ops::encryption::apply_encrypted_payloads;
using tessarin_proto::ops::encryption::TransientSealOutcome;

// Seals the payloads of a message without a chat body for the chat's mode. The stanza changes
// only when the outcome is Sealed; after a failed encryption its protected payloads are gone,
// and it must not be sent.
rt::Task<base::Result<TransientSealOutcome>> encrypt_transient_payloads(
    std::string chat, std::string account, std::optional<omemo::ActorOmemoTransport> transport,
    xmpp::Element& stanza, bool is_group);

// Seals the default-language text of a message for the chat's mode: unchanged when the chat
// is sent in the clear or the message has no text, else the encrypted element, the store hint
// and the fallback. "not connected; cannot encrypt" without a transport for an encrypted chat.
rt::Task<base::Result<void>> maybe_encrypt_stanza(
    std::string account, std::optional<omemo::ActorOmemoTransport> transport, xmpp::Element& stanza,
    std::string chat, bool is_group);

// The chat's encryption status as the chat pages show it: mode, whether encryption can work
// now (a live transport and a known device), the trust of the peers' active devices, a pending
// OMEMO 2 opt-out and, for rooms, whether the room is public. With a transport, a private room
// is first classified (legacy OMEMO when it has no mode) and its members fetched when none are
// stored. Never fails: a database that does not open gives `success` false.
rt::Task<tessarin_core::models::EncryptionInfo> encryption_info_for_chat(
    tessarin_core::models::ChatId chat, std::string account,
    std::optional<omemo::ActorOmemoTransport> transport);

}  // namespace tessarin_session::actor::ops::encryption
