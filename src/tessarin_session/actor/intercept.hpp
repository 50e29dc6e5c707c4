#pragma once

// The first look at every received stanza, before it is queued for routing: archive results
// and answers go to the running archive queries, and the stanza is written to the debug log
// without what it carries.

#include <optional>
#include <string>
#include <utility>

#include "tessarin_proto/events/muc.hpp"

#include "tessarin_session/actor/xmpp_actor_fwd.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor::intercept {

// Consumes an IQ answer of a waiter or of an archive query, and every message that carries an
// archive result (added to its query only when it comes from the query's archive); nothing
// then. Everything else comes back.
std::optional<xmpp::Element> intercept_mam(XmppActor& actor, xmpp::Element stanza);

// The presence bookkeeping of the joins in progress: counts the presences of a joining room, and
// an error presence from the joining room itself publishes MucJoinFailed. The presence is not
// consumed.
void note_join_presence(XmppActor& actor, const xmpp::Element& presence);
// The reason and kind of a join refused by `presence`: "join rejected: " and the condition's
// name in capitalised words, or "join rejected by the room" without a stanza error.
std::pair<std::string, tessarin_proto::events::MucJoinFailureKind> join_failure_of(
    const xmpp::Element& presence);

// The debug line of a received stanza: its kind, id and shape, never its payload, body or the
// data of a transfer.
void log_inbound_stanza(const xmpp::Element& stanza);
// The line itself.
std::string inbound_stanza_line(const xmpp::Element& stanza);

}  // namespace tessarin_session::actor::intercept
