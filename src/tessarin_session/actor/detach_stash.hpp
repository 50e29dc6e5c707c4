#pragma once

// The stanzas a quiet detach hands back (read from the server but not yet processed) become rows
// of push_raw_stanzas, for the push-raw takeover or the push helper to process later; and small
// stanza helpers that the owner task's reader and writer share. Nothing here touches the
// database or blocks.

#include <cstddef>
#include <optional>
#include <string_view>

#include "tessarin_data/db/push_raw.hpp"
#include "xmpp/element.hpp"

namespace tessarin_session::actor {

// The row that keeps a received stanza for later: "incoming", written by the "session". Its uid
// is the element's name, ":" and the SHA-256 of its XML in lower-case hexadecimal, so the same
// stanza stashed twice is stored once. The conversation (and for a group-chat message the
// occupant's nick) comes from the wrapped message of a carbon or archive result, else from the
// stanza itself; error and headline messages have none. Nothing for an element that is no
// stanza.
std::optional<tessarin_data::db::push_raw::PendingInsert> pending_insert_from_stanza(
    const xmpp::Element& stanza);

// The first message in jabber:client found among the element's children, looking inside carbon
// wrappers, archive results and forwarding elements, depth first in document order; nullptr
// when there is none. Never the element itself. The pointer is into `element`.
const xmpp::Element* detach_effective_message_element(const xmpp::Element& element);

// An independent deep copy.
xmpp::Element clone_stanza(const xmpp::Element& stanza);

// The number of bytes the stanza takes on the wire, serialised as the stream writes it: the
// measure for the server's announced stanza size limit.
std::size_t stanza_xml_len(const xmpp::Element& stanza);

// A resumption id shortened for log lines: its first eight bytes, backed off to the start of a
// character cut in two (ids are ASCII in practice).
std::string_view previd_tag(std::string_view previd);

}  // namespace tessarin_session::actor
