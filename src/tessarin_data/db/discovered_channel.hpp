#pragma once

// One channel known from a subscription list (a row of discovered_channels).

#include <string>

#include "tessarin_core/channel.hpp"

namespace tessarin_data::db::discovered_channel {

struct DiscoveredChannel {
  tessarin_core::channel::ChannelAddress address;
  // Possibly empty.
  std::string title;

  bool operator==(const DiscoveredChannel&) const = default;
};

}  // namespace tessarin_data::db::discovered_channel
