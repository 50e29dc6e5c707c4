#pragma once

// The classification of one stanza for the traffic statistics: the category and operation its
// bytes are filed under and the peer they are attributed to. A pure function of the stanza,
// the account and the direction; its words are stored in the usage tables and shown in the
// usage reports, so they are fixed vocabulary:
// - categories: "messages", "history", "media", "encryption", "presence_rooms", "control",
//   "contacts_discovery";
// - peer kinds: "room", "service", "contact", "unattributed";
// - operations: see classify.cpp and classify_message.cpp.

#include <optional>
#include <string>
#include <string_view>

#include "xmpp/element.hpp"

namespace tessarin_session::data_usage {

struct Peer {
  // The peer's bare JID, or empty when the traffic is not attributed to a peer.
  std::string id;
  std::string kind;

  bool operator==(const Peer&) const = default;
};

struct Classification {
  std::string category;
  std::string operation;
  Peer peer;

  bool operator==(const Classification&) const = default;
};

// Classifies an IQ, a message or a presence (in jabber:client or jabber:server) that the
// account received (outgoing false) or sent; nothing for any other element. Addresses that
// are no valid JID count as absent.
std::optional<Classification> classify_stanza(const xmpp::Element& stanza, std::string_view account,
                                              bool outgoing);

// Whom traffic between these addresses is attributed to. The bare form of an address is its
// text up to the first "/"; the account's own bare form ("own") is compared as given. The peer
// is `from` when its bare form is neither empty nor own, else `to` unless that is absent, empty
// or own (then nobody: empty id, kind "unattributed"). Its kind: "room" for room traffic, else
// "service" for a service's traffic to an address without "@", else "contact".
Peer peer_from_addresses(std::optional<std::string_view> from, std::optional<std::string_view> to,
                         std::string_view account, bool room, bool service);

namespace detail {

// peer_from_addresses with the stanza's own addresses.
Peer peer_of(const xmpp::Element& stanza, std::string_view account, bool room, bool service);
Classification classify_message(const xmpp::Element& message, std::string_view account);

}  // namespace detail

}  // namespace tessarin_session::data_usage
