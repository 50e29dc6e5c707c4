#pragma once

// The command actor's wiring and internal messages: the peer addresses it is given at start-up,
// the shutdown steps, the push-chat bookkeeping and its event relay. All are sent without
// waiting for a reply.

#include <string>

#include "rt/actor.hpp"
#include "tessarin_app/commands/chat_state.hpp"
#include "tessarin_app/commands/xmpp_link.hpp"
#include "tessarin_app/notifications.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_session/data_usage/actor.hpp"

namespace tessarin_app::commands::messages {

struct SetXmppActor {
  XmppLink xmpp;
};

struct SetCommandDataUsageActor {
  rt::Addr<tessarin_session::data_usage::DataUsageActor> data_usage;
};

// Replaces the chat state actor's address held before.
struct SetChatStateActor {
  rt::Addr<tessarin_app::chat::state::ChatStateActor> chat_state;
};

// The notifications actor, which hears of stored chat settings and of the suppression switch;
// replaces any address held before.
struct SetNotificationsActor {
  rt::Addr<tessarin_app::notifications::TessarinNotifications> notifications;
};

// From now on no push flow starts and relayed events are dropped.
struct PrepareForShutdown {};

// Stops the command actor; tasks still running on it end with it.
struct Shutdown {};

// The chat's history was requested: the push message about it is dealt with.
struct ClearPendingPushJid {
  std::string jid;
};

// An event for the bus, relayed unless shutdown has begun.
struct PublishEvent {
  tessarin_proto::events::SharedEvent event;
  static PublishEvent from(tessarin_proto::events::AppEvent event) {
    return {tessarin_proto::events::share_event(std::move(event))};
  }
};

}  // namespace tessarin_app::commands::messages
