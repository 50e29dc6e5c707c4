#pragma once

// The entry's steps (main.cpp runs them in order): the run-mode checks, the start-up link, and
// the GUI phase of a normal start: the actor system, the context objects, the view and the Qt
// event loop. Module tessarin::startup.

#include <QObject>
#include <QQuickView>
#include <QTranslator>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rt/executor.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin/gui/settings_bridge.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin_app/actor.hpp"

class QGuiApplication;

namespace tessarin::startup {

inline constexpr std::string_view kStartupLogTarget = "tessarin::startup";
inline constexpr char kMainQmlFile[] = "qml/vuzedid-tessarin.qml";

// Whether the mode variable `name` is set: present with a value that is valid UTF-8, the
// empty one included.
bool mode_is_set(const char* name);

// The first argument after argument zero that begins with "xmpp:" or "tessarin://"; empty when
// none does.
std::string startup_uri(std::span<char* const> args);

// The process-wide set-up of a normal start: the logger, then the gettext text domain
// "tessarin.quarrystone" bound to "/usr/share/locale" (the process stops with "Failed to set
// gettext domain" or "Failed to bind gettext domain" when the C library refuses).
void configure_process();

// Copies the database's write-ahead log into it once, on a runtime of its own that is gone when
// this returns, and logs the outcome. Never fails.
void run_startup_checkpoint();

// The application's objects that QML reaches through context properties; they outlive the
// view and are dropped on the GUI thread after the actors were shut down.
struct TessarinApp {
  std::shared_ptr<const tessarin_app::actor::Actors> actors;
  std::shared_ptr<ActorRegistry> registry;
  std::shared_ptr<tessarin::gui::SettingsBridge> settings_bridge;
};

// Starts the actor system and builds the context objects. On the GUI thread, whose executor
// `gui` is.
TessarinApp create_app_objects(rt::Executor gui);

struct ViewBundle {
  QGuiApplication* application = nullptr;
  std::unique_ptr<QQuickView> view;
  std::unique_ptr<QTranslator> qt_translator;  // none when no translation file was found
  std::shared_ptr<Translator> translator;      // the `i18n` object
};

// The view with its title, the application version, the Qt translator, the map plugin's import
// path, the four context properties (ActorRegistry, SettingsBridge, i18n, StartupUri) and the
// main QML file loaded. The application object exists already (made before the GUI executor,
// which needs it). `args` gives the start-up link again.
ViewBundle build_sailfish_view(QGuiApplication& application, const TessarinApp& app,
                               std::span<char* const> args);

// Shows the view full screen and runs the event loop until the application quits, then drops
// the view and the objects in order.
void boot_sailfish(ViewBundle view, TessarinApp app);

}  // namespace tessarin::startup
