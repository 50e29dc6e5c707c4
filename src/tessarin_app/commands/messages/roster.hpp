#pragma once

// The contact list and presence subscriptions. The actions of "xmpp:" links answer the
// session's response or a failure text; the other changes are sent without waiting for one.

#include <string>
#include <vector>

#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/models/subscription.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_app::commands::messages {

struct SubscribePresenceRequested {
  xmpp::BareJid jid;
  // The nickname the user gives the contact; may be empty.
  std::string nick;
};

struct AddRosterContactRequested {
  std::string jid;
  std::string name;
  std::string group;
  using Reply = tessarin_core::controller::SimpleResponse;
};

struct SubscribePresenceFromUriRequested {
  std::string jid;
  std::string nick;
  using Reply = tessarin_core::controller::SimpleResponse;
};

struct UnsubscribePresenceRequested {
  std::string jid;
  using Reply = tessarin_core::controller::SimpleResponse;
};

struct RemoveRosterContactRequested {
  std::string jid;
  using Reply = tessarin_core::controller::SimpleResponse;
};

struct RemoveContactRequested {
  std::string jid;
};

struct SetContactNameRequested {
  std::string jid;
  std::string name;
};

struct ApproveSubscriptionRequested {
  std::string jid;
  bool subscribe_back = false;
};

struct DeclineSubscriptionRequested {
  std::string jid;
};

// Answered by the event EntityClassified.
struct ClassifyEntityRequested {
  std::string jid;
};

// The stored requests of the active account, newest first; requests from contacts whose
// presence the user asked for or has are approved on the way.
struct RequestPendingSubscriptions {
  using Reply = std::vector<tessarin_core::models::PendingSubscription>;
};

}  // namespace tessarin_app::commands::messages
