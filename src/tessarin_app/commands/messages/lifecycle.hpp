#pragma once

// The application's life carried into the session: network changes, going to the background
// and back, a content-sharing page, sends interrupted by an earlier run, the session status and
// the history paging state kept for the chat views.

#include <cstdint>
#include <optional>
#include <string>

#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/network.hpp"

namespace tessarin_app::commands::messages {

using tessarin_core::network::NetworkKind;

struct ContentHubActiveChanged {
  bool active = false;
};

struct NetworkStateChanged {
  NetworkKind kind = NetworkKind::Unknown;
  NetworkKind previous = NetworkKind::Unknown;
};

// The application went to the background.
struct SuspendDisconnectRequested {};

// The application came back to the foreground.
struct SuspendReconnectRequested {
  NetworkKind kind = NetworkKind::Unknown;
};

// Sends that an earlier run left mid-encryption are queued again.
struct RequeueInterruptedSends {};

struct RequestSessionStatus {
  using Reply = tessarin_core::controller::SessionStatus;
};

// The older-history position of a chat (its JID text), written by the history commands.
struct UpdateHistoryPaging {
  std::string key;
  std::optional<std::int64_t> oldest_ts;
  std::string archive_cursor;
  std::optional<std::string> before_uid;
  bool archive_complete = false;
};

// The newer-rows position of a chat; none clears it.
struct UpdateNewerPaging {
  std::string key;
  std::optional<std::string> newer_cursor;
};

}  // namespace tessarin_app::commands::messages
