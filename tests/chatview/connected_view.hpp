#pragma once

// What the chat view tests share: a view connected to the real actors whose commands go to a
// fresh stand-in, publishing on the real bus, and a plain message of a chat.

#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "bridge_env.hpp"
#include "command_stand_in.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::chatview {

// Queued into every subscriber's mailbox at once, so the view takes the events in the order
// they are published.
void publish(tessarin_proto::events::AppEvent event);

struct ConnectedView {
  ConnectedView();

  // Publishes a marker event for the open chat and waits until the view has applied it: every
  // event published before it has been applied too.
  void settle();
  // Waits until the GUI thread has served what was posted to it before this call.
  void drain();
  std::vector<std::string> ids() const;

  StandIn stand_in;
  std::unique_ptr<TessarinChatView> view;
};

// A one-to-one "chat" message from the chat's JID saying "hello".
tessarin_core::models::XmppMessage message_of(const char* chat, std::string id, std::int64_t ts);

}  // namespace tessarin_test::chatview
