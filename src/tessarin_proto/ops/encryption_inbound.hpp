#pragma once

// What the receiving side does around OMEMO decryption: recognising a live message that carries
// an OMEMO payload (directly, in a carbon or in a mention forward), the id readable without
// decrypting, the control stanzas not to be shown when they cannot be decrypted, unwrapping a
// carbon or mention forward after checking its origin, and publishing what was decrypted.

#include <span>
#include <string>
#include <string_view>

#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/inbound_effects_reader.hpp"
#include "tessarin_data/db/pool.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::encryption {

// An OMEMO "encrypted" child, or a carbon or mention forward whose forwarded message has one.
bool message_has_encrypted(const xmpp::Element& message);
// The first "forwarded" child's first "message" child has an OMEMO "encrypted" child.
bool forwarded_inner_has_encrypted(const xmpp::Element& wrapper);
// The forwarded message's id for a carbon, else the message's own id; empty when absent.
std::string cleartext_origin_id(const xmpp::Element& message);
// No id (or only white space), or a no-store hint.
bool is_undecryptable_control_stanza(const xmpp::Element& message);

enum class UnwrapKind { Direct, ReceivedCarbon, SentCarbon, MentionForward };

struct UnwrappedMessage {
  xmpp::Element message;
  UnwrapKind kind = UnwrapKind::Direct;
};

// The carbon's inner message (the wrapper's delay appended to it), else a mention forward's
// inner message (the wrapper's delay appended only when it has none), else the message as it
// is. A carbon that does not come from the own bare JID is logged and not unwrapped.
UnwrappedMessage unwrap_carbon(xmpp::Element message, std::string_view own_bare_jid);

// Applies a decrypted read marker and publishes the receipts it raised; a failure is logged.
// The marker's texts must stay alive until the task ends.
rt::Task<void> apply_marker_and_publish(tessarin_data::db::Pool pool,
                                        tessarin_data::db::inbound_effects::ReadMarker marker,
                                        std::string account, rt::Addr<events::EventBus> events);

// NotificationMessage when `as_notification`, else MessageReceived; without waiting.
void publish_stored_message(const rt::Addr<events::EventBus>& events,
                            tessarin_core::models::XmppMessage message, bool as_notification);

}  // namespace tessarin_proto::ops::encryption
