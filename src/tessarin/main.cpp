// The application binary: chooses the run mode, hands a start-up link to a running instance,
// and otherwise brings the application up and runs its window until it quits.
//
// Modes, checked in this order (a mode variable counts when present with valid UTF-8, the
// empty value included): TESSARIN_PUSH_WAKE (the process becomes the push helper program),
// TESSARIN_SMOKE (the developer self-test). A start-up link ("xmpp:..." or "tessarin://...")
// goes to a running instance first; when none takes it, it reaches QML as StartupUri.

#include <QGuiApplication>

#include <memory>
#include <span>
#include <string>

#include "rt_qt/gui_context.hpp"
#include "sailfishapp/sailfishapp.hpp"
#include "tessarin/app_identity.hpp"
#include "tessarin/notification_actions.hpp"
#include "tessarin/platform.hpp"
#include "tessarin/registration.hpp"
#include "tessarin/startup.hpp"
#include "tessarin_app/smoketest.hpp"
#include "tessarin_app/unifiedpush.hpp"
#include "tessarin_core/network.hpp"

// The actor threads and what they hold live to the end of the process on purpose (they are
// never joined); in builds with the leak checker that would end every run with a report.
extern "C" const char* __lsan_default_options() {
  return "detect_leaks=0";
}

int main(int argc, char** argv) {
  namespace startup = tessarin::startup;
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));

  // No logger exists before configure_process: what these steps log is dropped.
  tessarin_app::unifiedpush::set_sequential_dbus_auth();
  if (startup::mode_is_set("TESSARIN_PUSH_WAKE")) {
    tessarin_app::unifiedpush::run_push_wake();
    return 0;
  }
  if (const std::string uri = startup::startup_uri(args);
      !uri.empty() && tessarin::platform::open_in_running_app(uri)) {
    return 0;
  }
  if (startup::mode_is_set("TESSARIN_SMOKE")) tessarin_app::smoketest::run();

  // OpenSSL, our TLS library, needs no process-wide provider installed first.
  startup::configure_process();
  tessarin::app_identity::set_app_identity();
  startup::run_startup_checkpoint();

  // The application object comes before the GUI executor, which posts into its event loop;
  // the platform's argument zero names the application.
  static char app_name[] = "vuzedid-tessarin";
  static char* app_argv[] = {app_name, nullptr};
  static int app_argc = 1;
  std::unique_ptr<QGuiApplication> application(SailfishApp::application(app_argc, app_argv));
  {
    rt_qt::GuiContext gui;
    tessarin_core::network::set_lomiri_connectivity_available(true);
    tessarin::registration::register_qml_types();
    tessarin::notification_actions::register_platform_types();
    startup::TessarinApp app = startup::create_app_objects(gui.executor());
    startup::ViewBundle view = startup::build_sailfish_view(*application, app, args);
    startup::boot_sailfish(std::move(view), std::move(app));
  }
  // The GUI executor went first: it must not outlive the application object.
  application.reset();
  return 0;
}
