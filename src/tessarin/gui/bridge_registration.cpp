/*
 * Makes the GUI's C++ types known to QML; it has to run before QML that imports "Tessarin" is
 * loaded, since imports resolve against what is registered by then.
 */
#include "tessarin/gui/bridge_registration.hpp"

#include <QtQml>

#include "tessarin/gui/consistent_colors.hpp"
#include "tessarin/gui/enum_singletons.hpp"
#include "tessarin/gui/settings.hpp"
#include "tessarin/gui/supported_xeps.hpp"

namespace tessarin::gui {

void register_bridge_types() {
  qmlRegisterType<SettingsController>("Tessarin", 1, 0, "SettingsController");
  qmlRegisterType<SupportedXepsModel>("Tessarin", 1, 0, "SupportedXepsModel");
  // The engine calls this factory on first use and owns the returned object.
  qmlRegisterSingletonType<ConsistentColors>(
      "Tessarin", 1, 0, "ConsistentColors",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new ConsistentColors; });
  register_enum_singletons("Tessarin");
}

}  // namespace tessarin::gui
