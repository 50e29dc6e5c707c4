/*
 * Answers a notification's bus call once the database has confirmed the notification. verify
 * checks the route, defers the call and starts a detached coroutine on the lookup thread; its
 * result is posted back to the GUI thread, which replies and emits the signal, or refuses. The
 * call and the receiving object cross threads as QPointers and are used only after that return,
 * because either may be destroyed meanwhile.
 */
#include "tessarin/notification_actions.hpp"

// Before Qt's headers: Qt defines `emit` as a macro, which would break base::log::emit.
#include "base/log.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QtQml>

#include <utility>
#include <vector>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "sailfishapp/bus_adaptor.hpp"
#include "tessarin_core/xmpp_uri.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/sailfish_notifications.hpp"

namespace tessarin::notification_actions {

namespace {

constexpr std::string_view kActionsLogTarget = "tessarin::notification_actions";
constexpr std::string_view kChatRoutePrefix = "tessarin://notifications.tessarin.quarrystone/chat/";

// The lookups run on a thread of their own, made on first use and kept for the process.
rt::Arbiter& lookup_runtime() {
  // Held by pointer and never deleted, so no destructor runs at exit under a lookup still in
  // progress.
  static auto* runtime = new rt::Arbiter("notification-actions");
  return *runtime;
}

// The strings are taken by value because the coroutine frame must own them across its suspensions.
// A database error yields false, so the caller refuses the call just as for an unknown
// notification.
rt::Task<bool> notification_recorded(std::string chat_id, std::string message_id) {
  auto pool = co_await tessarin_data::db::open();
  if (!pool) {
    base::log::warn(kActionsLogTarget, "notification check: {}", pool.error().to_string());
    co_return false;
  }
  tessarin_data::db::sailfish_notifications::Records records(*pool);
  base::Result<tessarin_data::db::sailfish_notifications::NotificationIds> ids;
  // Without a message id, one recorded notification of the chat is enough.
  if (message_id.empty()) {
    ids = co_await records.ids_for_chat(std::move(chat_id));
  } else {
    // Named first: GCC 12 destroys a temporary converted inside a co_await expression twice.
    std::vector<std::string> message_ids{std::move(message_id)};
    ids = co_await records.ids_for_messages(std::move(chat_id), std::move(message_ids));
  }
  if (!ids) {
    base::log::warn(kActionsLogTarget, "notification check: {}", ids.error().to_string());
    co_return false;
  }
  co_return !ids->empty();
}

}  // namespace

std::optional<std::string> chat_of_route(std::string_view route) {
  if (!route.starts_with(kChatRoutePrefix)) return std::nullopt;
  const std::string_view encoded = route.substr(kChatRoutePrefix.size());
  // Tested before decoding, so that a chat id may contain these characters when encoded: "a%2Fb"
  // after the prefix gives "a/b", while a raw "a/b" gives none.
  if (encoded.empty() || encoded.find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  auto chat = tessarin_core::xmpp_uri::percent_decode(encoded);
  if (!chat || chat->empty()) return std::nullopt;
  return chat;
}

void NotificationActions::verify(SailfishApp::BusCall* call, const QString& route,
                                 const QString& messageId, const QString& text) {
  if (call == nullptr) return;
  auto chat = chat_of_route(route.toStdString());
  if (!chat) {
    call->refuse(QString::fromUtf8(kRefusedError), QStringLiteral("not a chat of a notification"));
    return;
  }
  // Deferred before the lookup starts, since verify returns while the answer is still unknown.
  call->defer();
  // The lambda captures nothing and takes all it needs as parameters, which are copied into the
  // coroutine frame. Captures would live in `check` itself, which is gone once verify returns.
  auto check = [](std::string chat_id, std::string message_id, QPointer<NotificationActions> self,
                  QPointer<SailfishApp::BusCall> call, QString text) -> rt::Task<void> {
    // Passed as copies, because the ids are needed again for the signal.
    const bool recorded = co_await notification_recorded(chat_id, message_id);
    // Back on the GUI thread, where both objects live (or are gone: an unanswered call is
    // refused when its adaptor drops it).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [=] {
          // If the call is gone, nothing is emitted either, even for a recorded notification. The
          // receiver is tested separately below: without it the caller still gets its reply.
          if (!call) return;
          if (!recorded) {
            call->refuse(QString::fromUtf8(kRefusedError), QStringLiteral("no such notification"));
            return;
          }
          call->reply();
          if (self) {
            Q_EMIT self->verified(QString::fromStdString(chat_id),
                                  QString::fromStdString(message_id), text);
          }
        },
        Qt::QueuedConnection);
  };
  rt::spawn_detached(lookup_runtime().executor(), check(std::move(*chat), messageId.toStdString(),
                                                        QPointer(this), QPointer(call), text));
}

void register_platform_types() {
  // Has to run before QML importing the module is loaded; main calls it ahead of building the
  // view.
  qmlRegisterType<NotificationActions>(kModuleUri, 1, 0, "NotificationActions");
}

}  // namespace tessarin::notification_actions
