#pragma once

// Channels the system learned of from browsing, contacts' follow lists and links
// (`discovered_channels`). Part of tessarin_data::db::discovered_channel.

#include <string>
#include <vector>

#include "tessarin_core/channel.hpp"

namespace SQLite {
class Statement;
}

namespace tessarin_data::db::discovered_channel {

struct DiscoveredChannel {
  tessarin_core::channel::ChannelAddress address;
  // Possibly empty.
  std::string title;

  bool operator==(const DiscoveredChannel&) const = default;
};

// The remaining rows of a listing with the columns service, node and title, in their order.
std::vector<DiscoveredChannel> read_discovered_channels(SQLite::Statement& rows);
// The remaining rows of a listing with the columns service and node (the nodes whose kind is
// not checked yet), in their order.
std::vector<tessarin_core::channel::ChannelAddress> read_unchecked_channels(
    SQLite::Statement& rows);

}  // namespace tessarin_data::db::discovered_channel
