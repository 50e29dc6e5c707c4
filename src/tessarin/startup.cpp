/*
 * Carries a normal start from process set-up to the end of the event loop. configure_process
 * installs the logger that the later steps write to, and create_app_objects starts the actors
 * before the objects that depend on them. build_sailfish_view lends those objects to QML as raw
 * pointers, while TessarinApp and ViewBundle keep the ownership. boot_sailfish takes both over and
 * releases them in an order that keeps the pointers valid while the view exists.
 */
#include "tessarin/startup.hpp"

// Before Qt's headers: Qt defines `emit` as a macro, which would break base::log::emit.
#include "base/log.hpp"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QTranslator>

#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "rt/arbiter.hpp"
#include "rt/oneshot.hpp"
#include "sailfishapp/sailfishapp.hpp"
#include "tessarin/app_identity.hpp"
#include "tessarin/platform.hpp"
#include "tessarin_data/db/checkpoint.hpp"

namespace tessarin::startup {

namespace {

constexpr char kAppVersion[] = "0.7.3";
constexpr char kWindowTitle[] = "Tessarin";
constexpr char kTextDomain[] = "tessarin.quarrystone";
constexpr char kLocaleDir[] = "/usr/share/locale";

[[noreturn]] void stop_with(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

}  // namespace

bool mode_is_set(const char* name) {
  const char* value = std::getenv(name);
  // The null test comes first because an absent variable has no text to check. The value itself
  // does not matter, so "0" counts as set too.
  return value != nullptr && base::is_valid_utf8(value);
}

std::string startup_uri(std::span<char* const> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An argument vector may carry its closing null pointer inside the span, so the scan ends
    // there.
    if (args[i] == nullptr) break;
    const std::string_view arg = args[i];
    // The comparison is case-sensitive and looks at the prefix alone. With "tessarin", "-v",
    // "xmpp:a@b" the scan passes over index 1 and returns index 2.
    if (arg.starts_with("xmpp:") || arg.starts_with("tessarin://")) return std::string(arg);
  }
  return {};
}

void configure_process() {
  base::log::Builder logging;
  base::log::configure_tessarin_logging(logging);
  base::log::install(logging.build());
  if (::textdomain(kTextDomain) == nullptr) stop_with("Failed to set gettext domain");
  if (::bindtextdomain(kTextDomain, kLocaleDir) == nullptr) {
    stop_with("Failed to bind gettext domain");
  }
}

void run_startup_checkpoint() {
  using tessarin_data::db::WalCheckpointReport;
  auto [done, outcome] = rt::oneshot::channel<base::Result<WalCheckpointReport>>();
  {
    // The inner block makes the runtime end before the function returns, so the result has to be
    // received inside it.
    rt::Arbiter runtime("startup-checkpoint");
    auto checkpoint =
        [](rt::oneshot::Sender<base::Result<WalCheckpointReport>> done) -> rt::Task<void> {
      // The sender is a parameter rather than a capture, so it lives in the coroutine's own frame
      // for as long as the task does.
      done.send(co_await tessarin_data::db::checkpoint_truncate());
    };
    rt::spawn_detached(runtime.executor(), checkpoint(std::move(done)));
    auto report = outcome.blocking_receive();
    // Two layers are unpacked here: an empty report means that the sender went away without a
    // value, while a present one holds either the checkpoint's figures or its error.
    if (!report) {
      base::log::warn(kStartupLogTarget, "startup wal checkpoint skipped: the runtime ended");
    } else if (*report) {
      base::log::info(kStartupLogTarget, "startup wal checkpoint: busy={} wal_bytes={} frames={}",
                      (*report)->busy, (*report)->wal_bytes, (*report)->frames);
    } else {
      base::log::info(kStartupLogTarget, "startup wal checkpoint skipped: {}",
                      report->error().to_string());
    }
  }
}

TessarinApp create_app_objects(rt::Executor gui) {
  TessarinApp app;
  app.actors = tessarin_app::actor::spawn_actor_system();
  // The registry and the settings bridge both take addresses from the actor bundle, so the actors
  // must have been started by now.
  app.registry = ActorRegistry::from_actors(app.actors, std::move(gui));
  app.settings_bridge = std::make_shared<tessarin::gui::SettingsBridge>(app.actors->event_bus);
  return app;
}

ViewBundle build_sailfish_view(QGuiApplication& application, const TessarinApp& app,
                               std::span<char* const> args) {
  ViewBundle bundle;
  bundle.application = &application;
  bundle.view.reset(SailfishApp::createView());
  QQuickView* view = bundle.view.get();
  // Qt.quit() in QML merely emits this signal; without the connection it would not close the view.
  QObject::connect(view->engine(), &QQmlEngine::quit, view, &QQuickView::close);
  view->setTitle(QString::fromUtf8(kWindowTitle));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(kAppVersion));

  auto qt_translator = std::make_unique<QTranslator>();
  const QString translations = SailfishApp::pathTo(QStringLiteral("translations")).toLocalFile();
  const QString name = QString::fromUtf8(app_identity::kAppName);
  // The first load tries names for the user's locale, such as the application name followed by
  // "-de" for German. The second falls back to the bare name in the same folder.
  if (qt_translator->load(QLocale(), name, QStringLiteral("-"), translations) ||
      qt_translator->load(name, translations)) {
    // Qt does not take ownership of an installed translator, so the bundle has to keep it; moving
    // the unique_ptr leaves the object's address unchanged.
    QCoreApplication::installTranslator(qt_translator.get());
    bundle.qt_translator = std::move(qt_translator);
  }

  platform::add_import_path(*view, SailfishApp::pathTo(QStringLiteral("maplibre/qml")));

  bundle.translator = std::make_shared<Translator>();
  // The properties are set before the source is loaded, so that bindings find them on first
  // evaluation. The context does not own the objects behind the pointers.
  QQmlContext* context = view->rootContext();
  context->setContextProperty(QStringLiteral("ActorRegistry"), app.registry.get());
  context->setContextProperty(QStringLiteral("SettingsBridge"), app.settings_bridge.get());
  context->setContextProperty(QStringLiteral("i18n"), bundle.translator.get());
  context->setContextProperty(QStringLiteral("StartupUri"),
                              QString::fromStdString(startup_uri(args)));

  // Models the main file creates connect to the actors at once.
  app.registry->connect();
  view->setSource(SailfishApp::pathTo(QString::fromUtf8(kMainQmlFile)));
  return bundle;
}

void boot_sailfish(ViewBundle view, TessarinApp app) {
  // Sized to the screen first: without a window manager the full-screen request alone leaves
  // the window at the root item's size, which is none.
  if (QScreen* screen = view.view->screen()) view.view->setGeometry(screen->geometry());
  view.view->showFullScreen();
  // Whatever the loop returns, the process ends with status 0.
  (void)QGuiApplication::exec();
  // The actors are shut down and the database is closed while the view and the context objects
  // still exist.
  app.registry->finish_shutdown();
  app.registry->wait_for_shutdown();
  app.registry->close_database();
  // The view goes before the translator, registry and settings bridge, because its QML context
  // holds raw pointers to them.
  view.view.reset();
  view.qt_translator.reset();
  view.translator.reset();
  app.registry.reset();
  app.settings_bridge.reset();
}

}  // namespace tessarin::startup
