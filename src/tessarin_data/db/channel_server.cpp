/*
 * Turns the remaining rows of a caller's prepared listing into values, finding columns by name, so
 * the SELECT may order them freely.
 */
#include "tessarin_data/db/channel_server.hpp"

#include <SQLiteCpp/Statement.h>

namespace tessarin_data::db::channel_server {

std::vector<ChannelServer> read_channel_servers(SQLite::Statement& rows) {
  std::vector<ChannelServer> servers;
  while (rows.executeStep()) {
    servers.push_back(
        ChannelServer{rows.getColumn("jid").getString(), rows.getColumn("name").getString()});
  }
  return servers;
}

}  // namespace tessarin_data::db::channel_server
