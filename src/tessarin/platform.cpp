/*
 * Hands a link to an instance that already owns the application's bus name, and adds QML import
 * folders to a view's engine. The hand-over runs from the session connection through an ownership
 * query to the Open call. A failure at one of these steps ends it with false.
 */
#include "tessarin/platform.hpp"

// Before Qt's headers: Qt defines `emit` as a macro, which would break base::log::emit.
#include "base/log.hpp"

#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

#include <chrono>

#include "tessarin_data/dbus/bus.hpp"
#include "tessarin_data/dbus/connection.hpp"
#include "tessarin_data/dbus/value.hpp"

namespace tessarin::platform {

namespace {

namespace dbus = tessarin_data::dbus;

// libdbus's own default for a call without a limit of the caller.
constexpr std::chrono::milliseconds kBusDefaultTimeout{25'000};

}  // namespace

bool open_in_running_app(const std::string& uri) {
  auto connection = dbus::Connection::session();
  if (!connection) {
    base::log::warn(kPlatformLogTarget, "could not reach the session bus: {}",
                    connection.error().to_string());
    return false;
  }
  auto owned = dbus::name_has_owner(*connection, kAppBusName, kBusDefaultTimeout);
  // The outer test covers a query that failed, the inner one an answer that nobody owns the name.
  if (!owned || !*owned) return false;
  dbus::Proxy app(*connection, std::string(kAppBusName), std::string(kAppObjectPath),
                  std::string(kApplicationInterface), kBusDefaultTimeout);
  // Open takes an array of URIs and a dictionary of platform data, which stays empty here.
  auto opened = app.call("Open", {dbus::Value::string_array({uri}), dbus::Value::string_dict({})});
  if (!opened) {
    base::log::warn(kPlatformLogTarget, "running app refused {}: {}", uri,
                    opened.error().to_string());
    return false;
  }
  base::log::info(kPlatformLogTarget, "handed {} to the running app", uri);
  return true;
}

void add_import_path(QQuickView& view, const QUrl& url) {
  view.engine()->addImportPath(url.toLocalFile());
}

}  // namespace tessarin::platform
