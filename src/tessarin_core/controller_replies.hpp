#pragma once

// The replies of session commands: the plain success-or-message answer, the session status
// the controller shows, and the list of stored accounts. Part of tessarin_core::controller
// (the account list of tessarin_core::models).

#include <string>
#include <vector>

#include "xmpp/jid.hpp"

namespace tessarin_core::controller {

// A success carries an empty message; a failure a short context, ": " and the error's text.
struct SimpleResponse {
  std::string message;
  bool success = true;

  static SimpleResponse ok() { return {}; }
  static SimpleResponse failure(std::string message) { return {std::move(message), false}; }

  bool operator==(const SimpleResponse&) const = default;
};

struct SessionStatus {
  std::string qr_image_path;
  std::string message;
  // The account in use; empty when none.
  std::string account;
  // The file URL of the own avatar; empty when none.
  std::string avatar_url;
  bool logged_in = false;
  // Not connected, but an account is stored and will connect by itself.
  bool restoring = false;
  // `message` is an authentication error.
  bool auth_error = false;

  bool operator==(const SessionStatus&) const = default;
};

}  // namespace tessarin_core::controller

namespace tessarin_core::models {

struct AccountListItem {
  // The JID as stored.
  std::string profile;
  xmpp::Jid jid;
  bool selected = false;

  bool operator==(const AccountListItem&) const = default;
};

struct AccountListPayload {
  std::vector<AccountListItem> accounts;
  std::string message;
  bool success = true;

  bool operator==(const AccountListPayload&) const = default;
};

}  // namespace tessarin_core::models
