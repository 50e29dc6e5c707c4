#pragma once

// The QML types of the bridge in module "Tessarin" 1.0, in the module's order: the creatable
// SettingsController and SupportedXepsModel, then the ConsistentColors singleton and the enum
// singletons.

namespace tessarin::gui {

void register_bridge_types();

}  // namespace tessarin::gui
