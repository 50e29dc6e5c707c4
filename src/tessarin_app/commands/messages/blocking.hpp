#pragma once

// Blocking and unblocking JIDs, and the block list.

#include <string>
#include <vector>

#include "xmpp/jid.hpp"

namespace tessarin_app::commands::messages {

struct BlockContactRequested {
  std::string jid;
};

struct UnblockContactRequested {
  std::string jid;
};

// The blocked bare JIDs in the server's order; empty also when the list could not be had.
struct RequestBlockList {
  using Reply = std::vector<xmpp::BareJid>;
};

}  // namespace tessarin_app::commands::messages
