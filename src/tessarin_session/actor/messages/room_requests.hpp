#pragma once

// Requests that the inbound executor makes of the session: room joins, the archive range syncs
// once the automatic join phase ends, the fetch of queued occupant avatars and avatar downloads
// (service discovery is the facade's `DiscoInfo`). Their handlers belong to other flows; until
// those are installed (InboundRecipients) the requests are dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/controller_replies.hpp"

namespace tessarin_session::actor::messages {

// Join each (room, nickname); an empty nickname is the handler's to choose. One room with
// `batch` clear is the single-room join of the group-join command; a batch is the automatic
// join phase's, forced or not.
struct JoinMuc {
  std::vector<std::pair<std::string, std::string>> rooms;
  bool force_rejoin = false;
  bool batch = false;

  using Reply = tessarin_core::controller::SimpleResponse;
};

// Queue the archive range syncs of the connected rooms; `reason` says what asked for them.
struct EnqueueMucRangeSync {
  std::string reason;
};

// Queued occupant avatars of the account are waiting to be fetched.
struct DrainMucAvatarQueue {
  std::string account;
};

// A contact's published avatar image: from `url` when given, else from its avatar data node.
// None when there is none to be had.
struct FetchAvatarBytes {
  std::string jid;
  std::string hash;
  std::optional<std::string> url;
  using Reply = base::Result<std::optional<std::vector<std::uint8_t>>>;
};

// A contact's vCard photo (vcard-temp), from the server.
struct VcardPhoto {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
struct FetchVcardPhoto {
  std::string jid;
  using Reply = base::Result<std::optional<VcardPhoto>>;
};

}  // namespace tessarin_session::actor::messages
