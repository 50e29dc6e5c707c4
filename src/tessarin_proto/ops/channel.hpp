#pragma once

// Channel posts: Atom 1.0 entries (RFC 4287) carried by the items of a channel node, the
// microblog node of a user (XEP-0277) or a node of a publish-subscribe service. Part of
// tessarin_proto::ops::channel.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarin_proto/ops/channel_post.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::channel {

inline constexpr std::string_view kAtomNs = "http://www.w3.org/2005/Atom";
inline constexpr std::string_view kXhtmlNs = "http://www.w3.org/1999/xhtml";
inline constexpr std::string_view kPubsubNs = "http://jabber.org/protocol/pubsub";

// The post of an item payload; nothing when the payload is no Atom entry. Missing parts give
// empty texts and a date that cannot be read gives 0; it never fails otherwise.
std::optional<ChannelPost> parse_atom_entry(std::string item_id, const xmpp::Element& payload);

// The posts of an items result (the `pubsub` child), in item order. Items without id or
// payload and payloads that are no Atom entry are skipped.
std::vector<ChannelPost> posts_from_items(const xmpp::Element& pubsub);

// The text of the first Atom child `name` of `parent`, trimmed; nothing when there is no such
// child or its text is only white space.
std::optional<std::string> child_text(const xmpp::Element& parent, std::string_view name);

// The first Atom child `name` of `parent` read as a text construct: flattened when its type is
// "xhtml", otherwise its trimmed text (HTML is not decoded). Empty without such a child.
std::string text_construct(const xmpp::Element& parent, std::string_view name);

// The markup text wrapped in an XHTML div and read as XML; nothing when it is not
// well-formed.
std::optional<xmpp::Element> wrap_markup(std::string_view text);

// The readable text of an element: its text with a line break before every p, br, li and div,
// trimmed (nested elements are trimmed as well).
std::string flatten_text(const xmpp::Element& element);

}  // namespace tessarin_proto::ops::channel
