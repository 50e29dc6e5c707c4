#pragma once

// Events of peer-to-peer file transfers.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin_proto::events {

// Whether a peer-to-peer transfer is offered, negotiating or transferring.
struct JingleTransferActive {
  static constexpr std::string_view kName = "JingleTransferActive";
  bool active = false;
};

struct FileTransferUpdated {
  static constexpr std::string_view kName = "FileTransferUpdated";
  bool incoming = false;
  // The session id.
  std::string id;
  // The peer's bare JID.
  std::string chat_id;
  std::string filename;
  std::string media_type;
  // Lower-case phase word.
  std::string phase;
  std::string transport;
  // Empty when there is none.
  std::string local_path;
  // Empty when there is none.
  std::string error;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};

}  // namespace tessarin_proto::events
