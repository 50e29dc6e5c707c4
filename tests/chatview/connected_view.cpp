#include "connected_view.hpp"

#include <gtest/gtest.h>

namespace tessarin_test::chatview {

using tessarin_test::bridge::actors;
using tessarin_test::bridge::pump_until;
using tessarin_test::bridge::registry;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;

void publish(events::AppEvent event) {
  actors()->event_bus.do_send(events::PublishEventQueued::from(std::move(event)));
}

ConnectedView::ConnectedView()
    : stand_in(start_stand_in()), view(std::make_unique<TessarinChatView>()) {
  view->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
  EXPECT_TRUE(pump_until([&] { return view->ready(); }));
  view->set_command_links(stand_in.links());
}

// The spy is created before the marker is published, so the signal that answers it is counted.
void ConnectedView::settle() {
  QSignalSpy marked(view.get(), &TessarinChatView::messagesMarkedRead);
  publish(events::ChatUnreadCountUpdated{.chat_id = view->chat().toStdString()});
  EXPECT_TRUE(pump_until([&] { return marked.count() > 0; }));
}

// Qt serves queued calls to one receiver in posting order, so this one runs after those already
// posted to the view.
void ConnectedView::drain() {
  bool served = false;
  QMetaObject::invokeMethod(
      view.get(), [&] { served = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(pump_until([&] { return served; }));
}

std::vector<std::string> ConnectedView::ids() const {
  std::vector<std::string> out;
  for (const auto& row : view->list().rows()) out.push_back(row.id.toStdString());
  return out;
}

// The chat string must parse both as a chat id and as a sender, since both results are
// dereferenced unchecked.
models::XmppMessage message_of(const char* chat, std::string id, std::int64_t ts) {
  models::XmppMessage m{.id = std::move(id), .chat_id = *models::ChatId::from_str(chat)};
  m.timestamp_unix = ts;
  m.text = "hello";
  m.sender_id = *models::MessageSender::from_str(chat);
  m.kind = "chat";
  return m;
}

}  // namespace tessarin_test::chatview
