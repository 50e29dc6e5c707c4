/*
 * Turns the rows of a prepared listing into channel values, stepping the caller's statement until
 * it has no more rows; parameters must be bound beforehand.
 */
#include "tessarin_data/db/discovered_channel.hpp"

#include <SQLiteCpp/Statement.h>

namespace tessarin_data::db::discovered_channel {

using tessarin_core::channel::ChannelAddress;

std::vector<DiscoveredChannel> read_discovered_channels(SQLite::Statement& rows) {
  std::vector<DiscoveredChannel> channels;
  // Columns are looked up by name, so their order in the query is free, but the query must expose
  // exactly these names, with aliases if needed.
  while (rows.executeStep()) {
    channels.push_back(DiscoveredChannel{ChannelAddress::make(rows.getColumn("service").getString(),
                                                              rows.getColumn("node").getString()),
                                         rows.getColumn("title").getString()});
  }
  return channels;
}

std::vector<ChannelAddress> read_unchecked_channels(SQLite::Statement& rows) {
  std::vector<ChannelAddress> addresses;
  while (rows.executeStep()) {
    addresses.push_back(ChannelAddress::make(rows.getColumn("service").getString(),
                                             rows.getColumn("node").getString()));
  }
  return addresses;
}

}  // namespace tessarin_data::db::discovered_channel
