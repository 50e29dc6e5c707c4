#pragma once

// The procedures that change the signed-in account and wait for the session to confirm each
// step on the event bus: LogoutFlow (sign the account out and wait for the teardown, at most
// 5 s), LoginFlow (connect an account and wait until it is online, at most 30 s) and
// SwitchAccountFlow (the two in a row). Module tessarin_app::commands::account_flows.
//
// Each waiter is registered on the bus before the request that causes its event, so the event
// cannot be missed.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/task.hpp"
#include "tessarin_app/commands/chat_state.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_core/controller_replies.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::commands::account_flows {

inline constexpr std::string_view kAccountFlowsLogTarget = "tessarin_app::commands::account_flows";
inline constexpr std::chrono::seconds kTeardownDeadline{5};
inline constexpr std::chrono::seconds kOnlineDeadline{30};

// Publishes ChatListReset with an empty list, so that the chat list empties before the next
// account's chats arrive.
void announce_empty_chat_list(const rt::Addr<tessarin_proto::events::EventBus>& bus);

struct LogoutFlow {
  XmppLink xmpp;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  // The account being left; possibly empty.
  std::string account;
  chat_state::ChatStateAddress chat_state;

  // Marks the explicit logout, tears the session down and waits for it, deletes the account's
  // stream-management state, clears the chat state and announces an empty chat list. Fails with
  // "logout mailbox error: " when the session cannot be asked, leaving the state and the chat list
  // as they are.
  rt::Task<base::Result<void>> execute() const;
  // Asks the session to tear down and waits for the answer and then, at most 5 s, for the
  // disconnect event.
  rt::Task<base::Result<void>> disconnect() const;
};

struct LoginFlow {
  XmppLink xmpp;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::string jid;

  // Connects the stored account and waits until the session is online for it (its bare JID in
  // any letter case) or the login fails. Fails with the session's answer, "account connect
  // mailbox error: ", the LoginFailed message, or "<jid> did not come online within 30s".
  rt::Task<base::Result<void>> execute() const;
};

struct SwitchAccountFlow {
  XmppLink xmpp;
  rt::Addr<tessarin_proto::events::EventBus> bus;
  std::string current;
  std::string target;
  chat_state::ChatStateAddress chat_state;

  // The logout of the current account (a failure is logged and the switch goes on), then the
  // login of the target, whose failure is the answer.
  rt::Task<tessarin_core::controller::SimpleResponse> execute() const;
};

}  // namespace tessarin_app::commands::account_flows
