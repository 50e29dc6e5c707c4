#pragma once

// The checks behind the actions of the application's notifications. The notification service
// calls the application's bus object with the card's route (a "tessarin://" deep link) and, for
// a reply, the message id; the main QML hands those calls here. A reply or a mark-read is taken
// only when it matches a notification the application posted and still records (the route's
// chat, and the message id when one is given): anyone on the session bus can make the call,
// and without the check could send a reply or mark a chat read in the user's name. Module
// tessarin::notification_actions.
//
//   import Tessarin.Platform 1.0
//   NotificationActions { id: actions; onVerified: controller.sendReply(chatId, messageId, text) }
//   ... onCalled: actions.verify(call, args[1], args[3], args[4])

#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace SailfishApp {
class BusCall;
}

namespace tessarin::notification_actions {

inline constexpr char kModuleUri[] = "Tessarin.Platform";
inline constexpr char kRefusedError[] = "org.freedesktop.DBus.Error.AccessDenied";

// The chat id of a chat route ("tessarin://notifications.tessarin.quarrystone/chat/" and the
// percent-encoded chat id); none for any other text.
std::optional<std::string> chat_of_route(std::string_view route);

class NotificationActions : public QObject {
  Q_OBJECT

 public:
  explicit NotificationActions(QObject* parent = nullptr) : QObject(parent) {}

  // Takes the call over (it is answered later): replied to and `verified` emitted when a
  // recorded notification matches the route's chat and, when `messageId` is not empty, that
  // message; refused with kRefusedError otherwise. `text` is passed on (a reply's text).
  Q_INVOKABLE void verify(SailfishApp::BusCall* call, const QString& route,
                          const QString& messageId, const QString& text = QString());

 Q_SIGNALS:
  void verified(const QString& chatId, const QString& messageId, const QString& text);
};

// Registers kModuleUri 1.0 with NotificationActions.
void register_platform_types();

}  // namespace tessarin::notification_actions
