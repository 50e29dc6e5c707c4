#pragma once

// What the application asks of the phone platform beyond the stand-in library: handing a link
// to an instance that already runs, and QML import paths. Module tessarin::platform.

#include <string>
#include <string_view>

class QQuickView;
class QUrl;

namespace tessarin::platform {

inline constexpr std::string_view kPlatformLogTarget = "tessarin::platform";
// Where a running instance serves org.freedesktop.Application.
inline constexpr std::string_view kAppBusName = "vuzedid-tessarin.vuzedid-tessarin";
inline constexpr std::string_view kAppObjectPath = "/vuzedid_tessarin/vuzedid_tessarin";
inline constexpr std::string_view kApplicationInterface = "org.freedesktop.Application";

// Offers `uri` (not empty) to a running instance with Open on the session bus: true when one
// took it, false when none runs, it refused, or the bus cannot be reached. Blocks until the
// bus answers (the bus's own limit for unanswered calls applies); needs no runtime.
bool open_in_running_app(const std::string& uri);

// Adds the local folder of the file URL `url` to the view engine's QML import paths.
void add_import_path(QQuickView& view, const QUrl& url);

}  // namespace tessarin::platform
