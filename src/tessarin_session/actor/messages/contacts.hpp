#pragma once

// The session's contact commands: the own presence and client state, the roster and presence
// subscriptions, and the block list. Each answers whether it was done;
// the application's command actor sends them.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_core/enums.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_session::actor::messages {

using tessarin_core::controller::SimpleResponse;

// The user's availability presence to the server and the joined rooms.
struct SendPresence {
  bool available = false;
  using Reply = SimpleResponse;
};

// Client state indication: active or inactive.
struct SetClientState {
  bool active = false;
  using Reply = SimpleResponse;
};

// Stores the own presence and sends it.
struct SetSelfPresence {
  tessarin_core::enums::Availability availability = tessarin_core::enums::Availability::Online;
  std::string status;
  using Reply = SimpleResponse;
};

// Asks the contact for a presence subscription, keeping the nickname the user gives it.
struct SubscribePresence {
  xmpp::BareJid jid;
  std::string nick;
  using Reply = SimpleResponse;
};

struct AddRosterContact {
  std::string jid;
  std::string name;
  std::string group;
  using Reply = SimpleResponse;
};

struct UnsubscribePresence {
  std::string jid;
  using Reply = SimpleResponse;
};

// Removes the contact from the roster, with its chat.
struct RemoveContact {
  std::string jid;
  using Reply = SimpleResponse;
};

struct SetContactName {
  std::string jid;
  std::string name;
  using Reply = SimpleResponse;
};

// Grants the stored request, subscribing back when asked.
struct ApproveSubscription {
  std::string jid;
  bool subscribe_back = false;
  using Reply = SimpleResponse;
};

struct DeclineSubscription {
  std::string jid;
  using Reply = SimpleResponse;
};

// Whether a JID is a group-chat room or a contact.
struct EntityClass {
  bool ok = false;
  bool is_muc = false;
  bool known = false;

  bool operator==(const EntityClass&) const = default;
};

struct ClassifyEntity {
  std::string jid;
  using Reply = EntityClass;
};

struct BlockJid {
  std::string jid;
  using Reply = SimpleResponse;
};

struct UnblockJid {
  std::string jid;
  using Reply = SimpleResponse;
};

// The server's block list, as the JID texts it holds.
struct GetBlockList {
  using Reply = base::Result<std::vector<std::string>>;
};

}  // namespace tessarin_session::actor::messages
