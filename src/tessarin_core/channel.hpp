#pragma once

// Publish-subscribe channels: a user's microblog or a node on a service, their "xmpp:" URIs,
// and the channel links found in message bodies.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_core::channel {

// The node of a user's microblog.
inline constexpr std::string_view kMicroblogNode = "urn:xmpp:microblog:0";

struct ChannelAddress {
  // The microblog of a JID.
  struct Blog {
    std::string jid;
    bool operator==(const Blog&) const = default;
  };
  // A node on a publish-subscribe service.
  struct Community {
    std::string service;
    std::string node;
    bool operator==(const Community&) const = default;
  };

  std::variant<Blog, Community> value;

  // A Blog of the service for the empty node and the microblog node, else a Community.
  // Neither text is validated.
  static ChannelAddress make(std::string service, std::string node);

  // A community's node; the part of a blog's JID before the first "@".
  std::string display_name() const;
  // "xmpp:" + service + "?pubsub;node=" + node, both percent-encoded.
  std::string to_uri() const;
  // Reads what to_uri writes: the service before the first "?pubsub;node=", the node all after.
  static std::optional<ChannelAddress> parse_uri(std::string_view uri);
  // Reads a channel link written by anyone: a query whose first part is "pubsub" or empty and
  // a later part "node=..."; service and node must not be empty.
  static std::optional<ChannelAddress> parse_link(std::string_view link);
  // "Blog { jid: "..." }" or "Community { service: "...", node: "..." }".
  std::string debug_string() const;

  bool operator==(const ChannelAddress&) const = default;
};

// Every channel a text links to, in order of first appearance, without repeats.
std::vector<ChannelAddress> linked_channels(std::string_view text);

// The kind of a node; read with enums::from_protocol from the node type ("urn:xmpp:spaces:0"
// gives Space, every other text Default).
enum class ChannelNodeKind { Default, Space };

}  // namespace tessarin_core::channel

template <>
struct tessarin_core::enums::Table<tessarin_core::channel::ChannelNodeKind> {
  using E = tessarin_core::channel::ChannelNodeKind;
  static constexpr std::array<Variant<E>, 2> variants{{
      {E::Default, "Default"},
      {E::Space, "Space", "urn:xmpp:spaces:0"},
  }};
  static constexpr E fallback = E::Default;
};
