#pragma once

// Signing in, listing, connecting, removing and deleting accounts, logging out, switching
// accounts and in-band registration.

#include <string>
#include <utility>
#include <vector>

#include "tessarin_core/controller_replies.hpp"

namespace tessarin_app::commands::messages {

using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::AccountListPayload;

struct ConnectXmppProfileRequested {
  std::string jid;
  std::string password;
  using Reply = SimpleResponse;
};

struct RequestAccounts {
  using Reply = AccountListPayload;
};

struct ConnectAccountRequested {
  std::string jid;
  // Sent by the accounts page; not used.
  std::string unused;
  using Reply = SimpleResponse;
};

struct RemoveAccountRequested {
  std::string jid;
  std::string unused;
  using Reply = SimpleResponse;
};

struct DeleteAccountFromServerRequested {
  std::string jid;
  std::string unused;
  using Reply = SimpleResponse;
};

struct ForgetSavedProfileRequested {};

struct LogoutRequested {
  using Reply = SimpleResponse;
};

struct SwitchAccountRequested {
  std::string jid;
  using Reply = SimpleResponse;
};

struct RequestRegistrationForm {
  std::string server;
};

// (field name, value) pairs in form order.
struct SubmitRegistrationForm {
  std::vector<std::pair<std::string, std::string>> fields;
};

struct CancelRegistration {};

}  // namespace tessarin_app::commands::messages
