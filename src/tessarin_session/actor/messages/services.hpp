#pragma once

// The session's services to the application: the end of the process or of the session, the
// removal of an account (on the device or on the server), in-band registration, and the
// HTTP traffic that the media transfers report, and where the server takes uploads.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "rt/oneshot.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_proto/ops/upload.hpp"

namespace tessarin_session::actor::messages {

using tessarin_core::controller::SimpleResponse;

// The process is about to exit: the idle presence (while the client is active), the stream
// detached for the push helper program, the sends interrupted mid-encryption requeued. Unit goes
// on `ack` when that is done; the shell waits on it from its own thread.
struct FlushAndShutdown {
  rt::oneshot::Sender<std::monostate> ack;
};

// The last step of an exit: the pools closed, the write-ahead log checkpointed. Unit on `ack`.
struct CloseDatabase {
  rt::oneshot::Sender<std::monostate> ack;
};

// The user ends the session inside a running process: logged out on the server, torn down.
struct DisconnectAndShutdown {
  using Reply = SimpleResponse;
};

// Removes the account's login data from the device, stopping the running session whichever
// account it names.
struct RemoveAccount {
  // As stored: the profile goes by its bare JID, the credentials and the account row by this.
  std::string jid;
  using Reply = SimpleResponse;
};

// Asks the signed-in account's server to delete the account; nothing changes on the device.
struct DeleteServerAccount {
  using Reply = SimpleResponse;
};

// Starts a registration with the server of `server`, replacing one in progress.
struct StartIbrFlow {
  std::string server;
};

// The user's answer to the registration form: (field name, value) pairs in form order.
struct SubmitIbrForm {
  std::vector<std::pair<std::string, std::string>> fields;
};

struct CancelIbrFlow {};

// An HTTP transfer of media, passed on to the traffic accounting with the session's account.
struct RecordHttpTransfer {
  std::uint64_t bytes = 0;
  std::string operation;
  std::string peer_id;
  std::string peer_kind;
  bool outgoing = false;
};

// The account server's HTTP upload service, asked of the network each time; "not connected"
// without a live session.
struct DiscoverHttpUploadService {
  using Reply = base::Result<tessarin_proto::ops::upload::UploadService>;
};

}  // namespace tessarin_session::actor::messages
