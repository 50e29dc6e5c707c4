#pragma once

// One entry of a follow list (the node "urn:xmpp:pubsub:subscription" of a user): a channel
// the user follows. Part of tessarin_proto::ops::channel.

#include <optional>
#include <string>
#include <string_view>

#include "tessarin_core/channel.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::ops::channel {

inline constexpr std::string_view kSubscriptionNs = "urn:xmpp:pubsub:subscription:0";

struct ChannelFollow {
  // Empty when the entry has none.
  std::string title;
  tessarin_core::channel::ChannelAddress address;
  bool operator==(const ChannelFollow&) const = default;
};

// Reads a <subscription server='...' node='...'/> item payload; nothing for another element,
// a missing server or node, more than one title, or text other than white space inside.
std::optional<ChannelFollow> parse_subscription_item(const xmpp::Element& payload);

}  // namespace tessarin_proto::ops::channel
