#pragma once

// The publish-subscribe services the user has browsed for channels (`channel_servers`). Part
// of tessarin_data::db::channel_server.

#include <string>
#include <vector>

namespace SQLite {
class Statement;
}

namespace tessarin_data::db::channel_server {

struct ChannelServer {
  std::string jid;
  // Empty when the service has none.
  std::string name;

  bool operator==(const ChannelServer&) const = default;
};

// The remaining rows of a listing with the columns jid and name, in their order.
std::vector<ChannelServer> read_channel_servers(SQLite::Statement& rows);

}  // namespace tessarin_data::db::channel_server
