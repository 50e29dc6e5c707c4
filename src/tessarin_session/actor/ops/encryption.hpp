#pragma once

// The session's sealing of outgoing stanzas for a chat's stored encryption mode: the payloads
// without a body (chat states, markers, reactions, live locations) that travel inside OMEMO 2,
// and the corrected text of a message, in either OMEMO version. Part of
// tessarin_session::actor::ops.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::ops::encryption {

// The fallback body of a sealed message.
inline constexpr std::string_view kEncryptedFallbackBody =
    "This message is encrypted with OMEMO but could not be decrypted";

// How a chat's stanzas go out.
enum class SendNamespace { None, Legacy, Two };

enum class TransientSealOutcome {
  // Nothing had to be sealed (not a message, or a chat sent in the clear).
  Unchanged,
  // The protected payloads now travel inside one OMEMO 2 <encrypted> element.
  Sealed,
  // The chat uses legacy OMEMO, which seals bodies only; the stanza is as it was.
  LegacyOnly,
};

// Moves every child of a message that does not stay public (hints, stanza ids, encryption
// markers, addresses, occupant ids, delays and room user data stay) out of it, in order.
std::vector<xmpp::Element> take_sce_protected_payloads(xmpp::Element& stanza);
// Removes the message's bodies, appends the encrypted element and, unless the message carries
// a "no-store" hint, a "store" hint.
void apply_encrypted_payloads(xmpp::Element& stanza, xmpp::Element encrypted);
// The fallback body, its fallback indication and the explicit-encryption marker of the version.
void add_encryption_fallback(xmpp::Element& stanza, bool omemo2);

// The chat's stored mode as a version; a plaintext group whose cached features make it a
// private room is refused ("refusing to send plaintext to encrypted group " + chat).
rt::Task<base::Result<SendNamespace>> omemo_send_namespace(tessarin_data::db::Pool pool,
                                                           std::string account, std::string chat,
                                                           bool is_group);
// The contact, or the room's stored members without the room and the account.
rt::Task<base::Result<std::vector<std::string>>> omemo_recipients(tessarin_data::db::Pool pool,
                                                                  std::string account,
                                                                  std::string chat, bool is_group);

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

}  // namespace tessarin_session::actor::ops::encryption
