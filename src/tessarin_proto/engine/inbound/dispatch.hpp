#pragma once

// The front door of the inbound engine: sends one resolved stanza to its classifier. Part of
// tessarin_proto::engine::inbound.

#include <string_view>

#include "tessarin_proto/engine/inbound/inbound_stanza.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/engine/inbound/outcome.hpp"

namespace tessarin_proto::engine::inbound {

// The outcome of one resolved stanza. `own_nick` is the own nick in the stanza's room (empty
// when none); `provenance` is that of a message that is neither a carbon nor a mention
// forward. Never fails: what cannot be classified gives an empty outcome.
InboundOutcome route_stanza_with_context(InboundStanza stanza, std::string_view own_bare_jid,
                                         std::string_view own_nick,
                                         message::MessageProvenance provenance);

}  // namespace tessarin_proto::engine::inbound
