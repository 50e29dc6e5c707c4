#pragma once

// The application's name and organisation for Qt (settings paths, the window system). Module
// tessarin::app_identity.

namespace tessarin::app_identity {

inline constexpr char kAppName[] = "vuzedid-tessarin";

// Sets the Qt application name and organisation name to kAppName; call it before the
// application object exists.
void set_app_identity();

}  // namespace tessarin::app_identity
