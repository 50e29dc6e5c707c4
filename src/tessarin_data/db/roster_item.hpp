#pragma once

// One roster entry as the session exchanges it with the roster store. Part of
// tessarin_data::db::roster.

#include <string>
#include <vector>

#include "xmpp/roster.hpp"

namespace tessarin_data::db::roster {

struct RosterItem {
  std::string jid;
  // Empty when the item has none.
  std::string name;
  // In the order received.
  std::vector<std::string> groups;
  // A subscription request of the user is pending.
  bool ask = false;
  // Remove only travels in pushes and replacements; it is never stored.
  xmpp::roster::Subscription subscription = xmpp::roster::Subscription::None;

  bool operator==(const RosterItem&) const = default;
};

}  // namespace tessarin_data::db::roster
