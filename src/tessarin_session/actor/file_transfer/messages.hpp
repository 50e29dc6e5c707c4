#pragma once

// The file transfer actor's messages that the application sends, and the status it reports
// back. Part of tessarin_session::actor::file_transfer.

#include <string>

#include "base/error.hpp"
#include "tessarin_file_transfer/product.hpp"

namespace tessarin_session::actor::file_transfer {

// Accepts the offered transfer into the directory.
struct AcceptFile {
  std::string sid;
  std::string directory;
  using Reply = base::Result<void>;
};

struct RejectFile {
  std::string sid;
  using Reply = base::Result<void>;
};

struct CancelFile {
  std::string sid;
  using Reply = base::Result<void>;
};

// A transfer's status after each change, to the command actor; never answered.
struct TransferStatus {
  tessarin_file_transfer::product::Status status;
};

}  // namespace tessarin_session::actor::file_transfer
