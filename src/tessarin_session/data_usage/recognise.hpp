#pragma once

// The tests that the traffic classification puts to a stanza's payload elements: by namespace,
// by attribute text and by the protocol element a parser recognises, each looking at the
// element and at every element inside it.

#include <cstdint>
#include <string_view>

#include "xmpp/element.hpp"

namespace tessarin_session::data_usage {

// The protocol elements recognised by their parsers.
enum class Recognised : std::uint8_t {
  ArchiveQuery,      // <query/> in urn:xmpp:mam:2
  ArchivePageEnd,    // <fin/> in urn:xmpp:mam:2
  RosterQuery,       // <query/> in jabber:iq:roster
  Ping,              // <ping/> in urn:xmpp:ping
  LegacyDeviceList,  // <list/> of the legacy OMEMO version
  LegacyBundle,      // <bundle/> of the legacy OMEMO version
  LegacyEncrypted,   // <encrypted/> of the legacy OMEMO version
  AvatarData,        // <data/> in urn:xmpp:avatar:data
  AvatarMetadata,    // <metadata/> in urn:xmpp:avatar:metadata
  Reactions,         // <reactions/> in urn:xmpp:reactions:0
  Correction,        // <replace/> in urn:xmpp:message-correct:0
  ReceiptRequest,    // <request/> in urn:xmpp:receipts
  Receipt,           // <received/> in urn:xmpp:receipts
  ChatState,         // the five chat states
  GroupChatJoin,     // <x/> in the muc namespace
  GroupChatUser,     // <x/> in the muc#user namespace
};

// Whether the element itself is accepted by the parser of that protocol element.
bool is_recognised(Recognised type, const xmpp::Element& element);

// Whether the element or any element inside it, at any depth, is in the namespace (exact
// comparison; text nodes are skipped).
bool has_namespace(const xmpp::Element& element, std::string_view ns);
// Whether the value of an attribute of the element, or of any element inside it, contains the
// needle. Attribute names are not looked at.
bool has_attr_containing(const xmpp::Element& element, std::string_view needle);
// Whether the element, or any element inside it, is recognised as `type`: the element first,
// then its children in document order, each with its own children (depth first).
bool parses_as(Recognised type, const xmpp::Element& element);
// The first element inside the given one (not the element itself), in depth-first document
// order, whose local name is "message", whatever its namespace; nullptr when there is none.
const xmpp::Element* forwarded_message_element(const xmpp::Element& element);

}  // namespace tessarin_session::data_usage
