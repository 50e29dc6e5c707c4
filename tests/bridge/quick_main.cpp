// The Qt Quick tests of the QML bridge: the module "Tessarin" registered as the application
// registers it, the context objects set, and a real actor system behind the registry.

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <memory>
#include <optional>

#include "rt_qt/gui_context.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin/gui/settings_bridge.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin/registration.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/test_support.hpp"

class BridgeQuickSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    dirs_.emplace();
    gui_.emplace();
    actors_ = tessarin_app::actor::spawn_actor_system();
    registry_ = tessarin::actor::ActorRegistry::from_actors(actors_, gui_->executor());
    bridge_ = std::make_unique<tessarin::gui::SettingsBridge>(actors_->event_bus);
    tessarin::registration::register_qml_types();
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty("ActorRegistry", registry_.get());
    engine->rootContext()->setContextProperty("SettingsBridge", bridge_.get());
    engine->rootContext()->setContextProperty("i18n", &translator_);
  }

 private:
  // Kept to the end of the process: the actor threads are never joined.
  std::optional<tessarin_core::test_support::XdgDirs> dirs_;
  std::optional<rt_qt::GuiContext> gui_;
  tessarin::actor::SharedActors actors_;
  std::unique_ptr<tessarin::actor::ActorRegistry> registry_;
  std::unique_ptr<tessarin::gui::SettingsBridge> bridge_;
  tessarin::gui::Translator translator_;
};

QUICK_TEST_MAIN_WITH_SETUP(bridge_quick_test, BridgeQuickSetup)

#include "quick_main.moc"
