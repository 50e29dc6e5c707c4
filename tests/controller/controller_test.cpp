// The session controller on a real actor system and command actor, on an offscreen GUI thread,
// against Prosody: its reactions to events published on the real bus, sign-in (with a wrong
// password too), connect, switch, logout, in-band registration, the roster actions of an xmpp:
// link with an independent client (slixmpp) as the contact, and without a session or a command
// actor, the contact and channel queries, and its invokables once shutdown has begun.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fixtures/process/process.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt_qt/gui_context.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin/gui/accounts.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin/gui/controller/handlers.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin/registration.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_app/commands/messages/own_location.hpp"
#include "tessarin_app/commands/messages/push.hpp"
#include "tessarin_app/commands/messages/roster.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/diagnostics.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test {
namespace {
namespace controller_test {

using tessarin::gui::controller::TessarinController;
namespace events = tessarin_proto::events;

// Every account the tests register themselves, alice, bob and carol, gets this password, and
// sign_in takes no password argument. An account registered with another one cannot go through
// that helper.
constexpr std::string_view kPassword = "correct horse";

// One offscreen application, one Prosody with alice and bob, one actor system reaching it.
struct ControllerWorld {
  // The order of steps matters: the log sink comes first so that later steps are recorded, and the
  // server must run before the actors are spawned, because their overrides carry its address, port
  // and CA file. A failure is only stored in start_error; the fixture's SetUp turns it into a
  // failed test.
  ControllerWorld() {
    base::log::Builder builder;
    // The sink keeps a pointer to this object, which stays valid because the world is never
    // destroyed. log_count searches the lines collected here.
    builder.add_directive({.target = "tessarin", .level = base::log::Level::Debug})
        .sink([this](std::string_view line) { journal.add(std::string(line)); });
    base::log::install(builder.build());
    // QGuiApplication picks its platform plugin while it is constructed, so the variable has to be
    // set before. The final 1 overwrites a value from the environment, which could otherwise open
    // real windows or fail without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    application = std::make_unique<QGuiApplication>(argc, argv);
    gui.emplace();
    // In-band registration is switched on because RegistersANewAccountInBand has the server create
    // an account at the controller's request.
    auto started = Prosody::start({.registration = true});
    if (!started) {
      start_error = started.error().to_string();
    } else {
      server.emplace(std::move(*started));
      for (std::string_view user : {"alice", "bob"}) {
        if (auto made = server->register_account(user, kPassword); !made) {
          start_error = made.error().to_string();
        }
      }
    }
    // Without a server the overrides stay empty and the actors are spawned all the same; SetUp
    // then stops each test of the fixture before it signs in.
    tessarin_session::actor::ServerOverrides reach;
    if (server) {
      reach.starttls = tessarin_proto::managed_client::ServerOverride{
          .endpoint = xmpp::dns::Endpoint{std::string(server->address()), server->ports().c2s},
          .tls = {.extra_ca_file = server->ca_file()}};
    }
    actors = tessarin_app::actor::spawn_actor_system(std::move(reach));
    // The registry gets the GUI thread's executor, so its work advances only while a test pumps
    // the Qt event loop. A test that blocks instead of pumping would wait for nothing.
    registry = tessarin::actor::ActorRegistry::from_actors(actors, gui->executor());
  }

  rt::test_support::Journal journal;
  // Member initialisers run before the constructor body, so the directories are in place before
  // the actor system is spawned. The optional lets the cleanup drop them although the world itself
  // stays.
  std::optional<tessarin_core::test_support::XdgDirs> dirs{std::in_place};
  // QGuiApplication takes argc by reference and needs argc and argv for its whole life, so they
  // are members declared ahead of it and not locals of the constructor. The array ends with a null
  // pointer as in main.
  int argc = 1;
  char name[24] = "controller_test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication> application;
  std::optional<rt_qt::GuiContext> gui;
  std::optional<Prosody> server;
  std::string start_error;
  tessarin::actor::SharedActors actors;
  std::unique_ptr<tessarin::actor::ActorRegistry> registry;
};

// Declared ahead of its definition because the body of PrivateBus already calls it.
ControllerWorld& world();

// A registry whose bundle has a bus of its own, which only the test publishes on: the live
// session's events cannot interleave with the test's.
struct PrivateBus {
  // Works on a copy of the bundle, so replacing event_bus leaves the shared world untouched. The
  // other addresses in the copy are still those of the shared actors.
  PrivateBus() {
    tessarin_app::actor::Actors bundle = *world().actors;
    bundle.event_bus = rt::start<events::EventBus>(bundle.worker_arbiter->executor());
    // The address is kept before the bundle is moved into the registry on the next statement;
    // after that the local bundle must not be read.
    bus = bundle.event_bus;
    registry = tessarin::actor::ActorRegistry::from_actors(
        std::make_shared<const tessarin_app::actor::Actors>(std::move(bundle)),
        world().gui->executor());
  }
  std::optional<rt::Addr<events::EventBus>> bus;
  std::unique_ptr<tessarin::actor::ActorRegistry> registry;
};

ControllerWorld& world() {
  // Never destroyed: the actor threads run to the end of the process.
  static ControllerWorld* instance = new ControllerWorld;
  return *instance;
}

// After the last test the server stops and the directories go; the actors have shut down.
class ControllerCleanup : public ::testing::Environment {
 public:
  // The explicit resets are needed because the world is never deleted: no destructor would stop
  // the server or remove the directories. The server goes first, while its surroundings still
  // exist.
  void TearDown() override {
    world().server.reset();
    world().dirs.reset();
  }
};

// Registered during static initialisation, so before RUN_ALL_TESTS as gtest demands. gtest owns
// the object and deletes it; the constant exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const kControllerCleanup =
    ::testing::AddGlobalTestEnvironment(new ControllerCleanup);

// Runs the Qt event loop until `done` holds; false after a real-time safety net, generous for
// sign-ins against a loaded server.
bool pump_until(const std::function<bool()>& done) {
  // The steady clock keeps the limit right even if the system time is changed during a run.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The condition is tested before any event is processed. If it already holds, the call returns
  // true at once without running a handler, so callers must wait for something that is not yet
  // true, typically a counter above its earlier value.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // Handles pending events for at most about 5 ms, so the condition and the limit are looked at
    // again soon even under a steady flow of events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Compares only the end of each line, so whatever the logger puts before the message does not
// matter. Each line is taken by value because its trailing newlines are cut off before the
// comparison.
std::size_t log_count(std::string_view text) {
  auto lines = world().journal.entries();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](std::string line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line.ends_with(text);
  }));
}

// What QML would see of one controller: its progress lines, page changes and answers.
class ControllerView {
 public:
  // Connects every signal before it sets the registry, since setting it starts the work that emits
  // them; connected later, the first status could be missed. The lambdas hold a pointer to the
  // view, so a view must stay where it was built.
  explicit ControllerView(tessarin::actor::ActorRegistry& registry = *world().registry)
      : controller(std::make_unique<TessarinController>()) {
    TessarinController* c = controller.get();
    QObject::connect(c, &TessarinController::authProgress, [this](const QVariantMap& map) {
      progress.push_back(map["message"].toString().toStdString());
    });
    QObject::connect(c, &TessarinController::pageModeChanged,
                     [this, c] { pages.push_back(c->pageMode()); });
    // Only changes to true are counted. A switch that goes online, offline, online adds two, which
    // lets a test tell a new session from one that was up already.
    QObject::connect(c, &TessarinController::loggedInChanged, [this, c] {
      if (c->loggedIn()) ++online;
    });
    QObject::connect(c, &TessarinController::profileReadyChanged, [this, c] {
      if (c->profileReady()) ++profiles_ready;
    });
    QObject::connect(c, &TessarinController::sessionStatus,
                     [this](const QVariantMap&) { ++statuses; });
    QObject::connect(c, &TessarinController::connectXmppProfileFinished,
                     [this](const QVariantMap& map) { sign_ins.push_back(map); });
    QObject::connect(c, &TessarinController::logoutFinished,
                     [this](const QVariantMap& map) { logouts.push_back(map); });
    QObject::connect(c, &TessarinController::channelDiscoveryChanged, [this] { ++markers; });
    QObject::connect(c, &TessarinController::xmppUriActionFinished,
                     [this](int action, const QString& jid, bool success, const QString& message) {
                       // Gives one comparable line per report. A failed action 3 reads "3
                       // erin@localhost failed XMPP connection is unavailable"; a success with an
                       // empty message keeps the blank after ok, as in "2 carol@localhost ok ".
                       actions.push_back(std::to_string(action) + " " + jid.toStdString() + " " +
                                         (success ? "ok " : "failed ") + message.toStdString());
                     });
    controller->setProperty("registry", QVariant::fromValue<QObject*>(&registry));
    // Waits for the first session status as well as for readiness, so a test starts with the
    // account and page already settled. It is EXPECT because gtest's fatal assertions return from
    // the function, which a constructor does not allow.
    EXPECT_TRUE(pump_until([&] { return controller->ready() && statuses > 0; }));
  }

  // Matches whole lines, unlike log_count, so "Connecting as bob@localhost..." is never mistaken
  // for a longer line that contains it.
  std::size_t lines_equal(std::string_view text) const {
    return static_cast<std::size_t>(std::count(progress.begin(), progress.end(), text));
  }

  std::unique_ptr<TessarinController> controller;
  std::vector<std::string> progress;
  std::vector<int> pages;
  int statuses = 0;
  // How often loggedIn, and profileReady, became true.
  int online = 0;
  int profiles_ready = 0;
  std::vector<QVariantMap> sign_ins;
  std::vector<QVariantMap> logouts;
  // Counts channelDiscoveryChanged, the signal that publish_and_settle uses to see that its marker
  // was handled.
  int markers = 0;
  std::vector<std::string> actions;
};

// Publishes the events, then a marker; the bus delivers in order, so once the marker has been
// handled every earlier event has been too.
void publish_and_settle(PrivateBus& bus, ControllerView& view,
                        std::vector<std::function<events::AppEvent()>> made) {
  auto publish = [&](events::AppEvent event) {
    bus.bus->do_send(events::PublishEvent::from(std::move(event)));
  };
  for (auto& make : made) publish(make());
  // Read after the events went out but before the marker does. No handler can run in between,
  // because slots run only while the loop is pumped. The events passed in must not raise
  // channelDiscoveryChanged themselves, or the wait would end too early.
  int before = view.markers;
  publish(events::ChannelDiscoveryChanged{});
  // Covers only what is handled directly with the event. Effects that the controller applies
  // through further messages, such as sign-in progress, need a wait of their own in the test.
  ASSERT_TRUE(pump_until([&] { return view.markers > before; }));
}

// Signs the account in through the view's controller and waits until its new session is
// online (a session that was online before goes down first).
void sign_in(ControllerView& view, const char* jid) {
  // Both counters are taken before the call, so an earlier sign-in on the same view cannot satisfy
  // the wait.
  std::size_t before = view.sign_ins.size();
  int online = view.online;
  view.controller->connectXmppProfile(jid, QString::fromStdString(std::string(kPassword)));
  // loggedIn alone could still describe the session that is being replaced. A higher online count
  // and the matching ownJid together show that the new one is up.
  ASSERT_TRUE(pump_until([&] {
    return view.sign_ins.size() > before && view.online > online && view.controller->loggedIn() &&
           view.controller->ownJid() == jid;
  })) << ::testing::PrintToString(view.progress);
  // A failed assertion leaves only this helper, not the test, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(view.sign_ins.back()["success"].toBool());
}

// The lines an independent peer has printed so far.
std::vector<std::string> peer_lines(const std::filesystem::path& output) {
  std::vector<std::string> lines;
  std::string text = tessarin_test::process::read_text_file(output);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // The peer may be in the middle of a write, so text without a closing newline is left for the
    // next read. "ready\nsubscr" gives just "ready".
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Reads the file anew on each call, which suits polling. Whole lines are compared because a
// substring search for "subscribe alice@localhost" would also find "unsubscribe alice@localhost".
bool peer_printed(const std::filesystem::path& output, std::string_view line) {
  auto lines = peer_lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use the server
    // without checking for it.
    ASSERT_TRUE(world().server && world().start_error.empty()) << world().start_error;
  }
};

TEST_F(ControllerTest, PushEventsSetStatusBlockAndValidation) {
  PrivateBus bus;
  ControllerView view(*bus.registry);
  TessarinController& c = *view.controller;
  int status_signals = 0;
  int blocked_signals = 0;
  int validation_signals = 0;
  QObject::connect(&c, &TessarinController::pushStatusChanged, [&] { ++status_signals; });
  QObject::connect(&c, &TessarinController::pushBlockedChanged, [&] { ++blocked_signals; });
  QObject::connect(&c, &TessarinController::pushValidationChanged, [&] { ++validation_signals; });
  using tessarin_core::enums::PushStatus;
  struct PushCase {
    PushStatus status;
    bool blocked;
  };
  // The first two rows are equal on purpose: they show that a repeated status still emits both
  // signals. Blocked also stays true from the first row to the second and is signalled again, so
  // after six rows each counter stands at 6.
  const std::vector<PushCase> cases{
      {PushStatus::Rejected, true},       {PushStatus::Rejected, true},
      {PushStatus::NoEndpoint, false},    {PushStatus::ServerUnsupported, true},
      {PushStatus::DisableFailed, false}, {PushStatus::NoDistributor, true}};
  int round = 0;
  for (const PushCase& p : cases) {
    // Settling after each event, not once at the end, is what allows the exact comparison of the
    // counters with the round.
    publish_and_settle(bus, view, {[&] { return events::PushUnavailable{.status = p.status}; }});
    ++round;
    EXPECT_EQ(c.pushStatus(), static_cast<int>(p.status));
    EXPECT_EQ(c.pushBlocked(), p.blocked);
    EXPECT_EQ(status_signals, round) << "emitted also for the same status";
    EXPECT_EQ(blocked_signals, round);
  }
  publish_and_settle(
      bus, view, {[] {
        return events::PushValidationChanged{
            .state = tessarin_data::db::push::PushValidationState::AwaitingValidationWithError,
            .message = "no answer"};
      }});
  // The state reaches QML as lower-case text with underscores and not as a number, so this
  // spelling is part of what pages rely on.
  EXPECT_EQ(c.pushValidationState(), "awaiting_validation_with_error");
  EXPECT_EQ(c.pushValidationMessage(), "no answer");
  EXPECT_EQ(validation_signals, 1);
}

TEST_F(ControllerTest, TransfersDropsAndSignInFailuresFromEvents) {
  PrivateBus bus;
  ControllerView view(*bus.registry);
  TessarinController& c = *view.controller;
  // Captures id and phase by value, because the returned function runs later, inside
  // publish_and_settle, when the parameters are gone.
  auto transfer = [](std::string id, std::string phase) {
    return [id, phase] { return events::FileTransferUpdated{.id = id, .phase = phase}; };
  };
  // Two transfers overlap: the end of the first leaves the second counted.
  publish_and_settle(bus, view, {transfer("a", "offered"), transfer("b", "transferring")});
  // Activity is tracked by transfer id. With a and b running, the end of a leaves b, and only the
  // end of b clears the flag.
  EXPECT_TRUE(c.jingleTransferActive());
  publish_and_settle(bus, view, {transfer("a", "completed")});
  EXPECT_TRUE(c.jingleTransferActive()) << "b still runs";
  c.setLiveLocationActive(false);
  publish_and_settle(bus, view, {transfer("b", "failed")});
  EXPECT_FALSE(c.jingleTransferActive());

  // A drop while reconnecting from a suspend keeps the signed-in state but not the profile.
  publish_and_settle(
      bus, view,
      {[] { return events::ConnectionChanged{.connected = true, .jid = "zed@localhost"}; },
       [] { return events::ProfileReady{}; }, transfer("c", "negotiating"),
       [] { return events::SyncStarted{.sync_type = events::SyncType::MamCatchup}; },
       [] {
         return events::ConnectionPhaseChanged{
             .phase = tessarin_core::connection::ConnectionPhase::Suspended};
       }});
  EXPECT_TRUE(c.loggedIn());
  EXPECT_TRUE(c.profileReady());
  EXPECT_TRUE(c.reconnectingFromSuspend());
  EXPECT_EQ(c.ownJid(), "zed@localhost");
  // The one SyncStarted above makes the total 1; the drop below has to bring it back to 0.
  EXPECT_EQ(c.initialSyncTotal(), 1);
  // Transfer c gets no closing event of its own here, so the drop itself has to clear it, along
  // with the profile and the sync total.
  publish_and_settle(bus, view, {[] { return events::ConnectionChanged{.connected = false}; }});
  EXPECT_TRUE(c.loggedIn());
  EXPECT_FALSE(c.profileReady());
  EXPECT_FALSE(c.jingleTransferActive());
  EXPECT_EQ(c.initialSyncTotal(), 0);
  EXPECT_TRUE(c.reconnectingFromSuspend());

  // A rejected sign-in outside an interactive one changes nothing; inside one it fails it.
  publish_and_settle(bus, view, {[] { return events::LoginFailed{.message = "not-authorized"}; }});
  EXPECT_FALSE(c.authError());
  // The blank step is sent ahead of the visible one. Once "Authenticating" has shown, the blank
  // one has been dealt with as well, so a growth of exactly one line proves that it was dropped.
  std::size_t lines = view.progress.size();
  publish_and_settle(
      bus, view,
      {[] {
         return events::AuthProgress{
             .progress = {.level = "info", .source = "sasl", .message = "  "}};
       },
       [] {
         return events::AuthProgress{
             .progress = {.level = "info", .source = "sasl", .message = "Authenticating"}};
       }});
  // The progress steps are applied as messages of their own: wait for the one that shows.
  ASSERT_TRUE(pump_until([&] { return view.progress.size() > lines; }));
  EXPECT_EQ(view.progress.back(), "Authenticating");
  EXPECT_EQ(view.progress.size(), lines + 1) << "a blank step shows nothing";
}

TEST_F(ControllerTest, TheRegistrationFormBecomesAMap) {
  PrivateBus bus;
  ControllerView view(*bus.registry);
  std::vector<QVariantMap> forms;
  QObject::connect(view.controller.get(), &TessarinController::registrationFormReceived,
                   [&](const QVariant& form) { forms.push_back(form.toMap()); });
  using tessarin_proto::registration::IbrFieldType;
  // The first field leaves its type, options and captcha URL at their defaults, and the form has
  // no instructions. The second sets them, so each key is seen both filled and unfilled.
  tessarin_proto::registration::IbrFormData form{
      .server = "localhost",
      .fields = {{.var = "username", .label = "User", .required = true},
                 {.var = "captcha",
                  .label = "Code",
                  .field_type = IbrFieldType::CaptchaImage,
                  .options = {{.value = "a", .label = "A"}},
                  .captcha_url = "data:image/png;base64,AA=="}}};
  publish_and_settle(bus, view, {[&] { return events::RegistrationFormReceived{.form = form}; }});
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["server"].toString(), "localhost");
  EXPECT_EQ(forms[0]["instructions"].toString(), "");
  QVariantList fields = forms[0]["fields"].toList();
  ASSERT_EQ(fields.size(), 2);
  QVariantMap user = fields[0].toMap();
  EXPECT_EQ(user["type"].toString(), "text-single");
  EXPECT_TRUE(user["required"].toBool());
  EXPECT_TRUE(user["options"].toList().isEmpty());
  // Asked with contains because operator[] on a map that is not const inserts a missing key and
  // yields empty text, which would hide the difference between an absent key and an empty one.
  EXPECT_FALSE(user.contains("captchaUrl"));
  QVariantMap captcha = fields[1].toMap();
  EXPECT_EQ(captcha["type"].toString(), "captcha-image");
  EXPECT_EQ(captcha["captchaUrl"].toString(), "data:image/png;base64,AA==");
  EXPECT_EQ(captcha["options"].toList()[0].toMap()["label"].toString(), "A");
}

// Qt calls the message handler on whichever thread logs, so the list needs a lock. Both are
// globals because the handler is a plain function pointer that cannot capture anything.
std::mutex g_qml_mutex;
std::vector<std::string> g_qml_warnings;

void collect_qml_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // Debug and info messages are dropped, so only warnings and worse can fail the test.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(g_qml_mutex);
  g_qml_warnings.push_back(text.toStdString());
}

TEST_F(ControllerTest, TheSessionPagesLoadWithoutWarnings) {
  tessarin::registration::register_qml_types();
  ControllerView view;
  tessarin::gui::Translator translator;
  QQmlEngine engine;
  // The context properties must be there before a page is created, since its bindings look the
  // names up as they are first evaluated.
  engine.rootContext()->setContextProperty("ActorRegistry", world().registry.get());
  engine.rootContext()->setContextProperty("i18n", &translator);
  qInstallMessageHandler(collect_qml_warnings);
  std::vector<std::unique_ptr<QObject>> pages;
  for (const char* page : {"SplashPage", "LoginPage", "AuthProgressPage", "MainPage",
                           "AccountsPage", "RegistrationPage"}) {
    QQmlComponent component(
        &engine, QUrl::fromLocalFile(
                     QStringLiteral(TESSARIN_TEST_SOURCE_DIR "/qml/pages/%1.qml").arg(page)));
    // The controller is handed over as an initial property so that it is set before the first
    // bindings run; set afterwards, they would read an undefined controller and warn. A page that
    // fails to load still takes its place in the vector as null.
    pages.emplace_back(component.createWithInitialProperties(
        {{"controller", QVariant::fromValue<QObject*>(view.controller.get())}}));
    EXPECT_TRUE(pages.back()) << page << " " << component.errorString().toStdString();
  }
  // The accounts page's model connects and loads the (empty) list.
  QObject* accounts = pages[4] ? pages[4]->findChild<QObject*>("accountsModel") : nullptr;
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(pump_until([&] {
    return accounts->property("ready").toBool() && !accounts->property("busy").toBool();
  }));
  // The pages are destroyed while the handler is still installed, so warnings raised during their
  // teardown count too. They also have to go before the engine that made them.
  pages.clear();
  qInstallMessageHandler(nullptr);
  std::lock_guard lock(g_qml_mutex);
  EXPECT_TRUE(g_qml_warnings.empty()) << ::testing::PrintToString(g_qml_warnings);
}

TEST_F(ControllerTest, AWrongPasswordShowsLoginWithTheServersText) {
  ControllerView view;
  TessarinController& c = *view.controller;
  // Depends on the test order: gtest runs a suite's tests as they are defined unless told to
  // shuffle, and no test above this one signs in successfully. Page mode 1 is the login page, 2
  // the progress page and 3 the page shown once signed in.
  EXPECT_EQ(c.pageMode(), 1) << "no saved account yet";
  c.connectXmppProfile("alice@localhost", "wrong");
  // The page changes inside the call, before any event is processed. Without that the wait below
  // would be satisfied at once by the old value 1.
  EXPECT_EQ(c.pageMode(), 2);
  ASSERT_TRUE(pump_until([&] { return c.pageMode() == 1; }));
  EXPECT_TRUE(c.authError());
  EXPECT_FALSE(c.authErrorMessage().isEmpty());
  // The server's text serves three places: the error, the current progress message and the last
  // progress line.
  EXPECT_EQ(c.authProgressMessage(), c.authErrorMessage());
  EXPECT_EQ(view.progress.back(), c.authErrorMessage().toStdString());
  EXPECT_EQ(view.lines_equal("Starting XMPP login"), 1u);
  EXPECT_FALSE(c.loggedIn());
}

TEST_F(ControllerTest, SignsInConnectsOnceSwitchesAndLogsOut) {
  ControllerView view;
  TessarinController& c = *view.controller;
  std::vector<int> pages_before = view.pages;

  // bob first, so that his sign-in is stored for the switch, then alice.
  int round = 0;
  for (const char* jid : {"bob@localhost", "alice@localhost"}) {
    ++round;
    // Cleared for each account so that front() is the first page of this sign-in and not of the
    // one before.
    view.pages.clear();
    c.connectXmppProfile(jid, QString::fromStdString(std::string(kPassword)));
    // The counters must equal the round: after alice's sign-in there are two answers, two times
    // online and two ready profiles. With a lower bound instead, a doubled answer would pass
    // unnoticed.
    ASSERT_TRUE(pump_until([&] {
      return static_cast<int>(view.sign_ins.size()) == round && view.online == round &&
             c.loggedIn() && view.profiles_ready == round;
    })) << jid
        << " lines " << ::testing::PrintToString(view.progress);
    EXPECT_EQ(view.pages.front(), 2) << "AuthProgress first";
    EXPECT_EQ(c.pageMode(), 3);
    EXPECT_EQ(c.currentAccount(), jid);
    EXPECT_TRUE(c.profileReady());
    EXPECT_FALSE(c.authError());
  }
  EXPECT_EQ(view.lines_equal("Starting XMPP login"), 2u);
  EXPECT_EQ(view.lines_equal("XMPP login request accepted"), 2u);
  ASSERT_EQ(view.sign_ins.size(), 2u);
  EXPECT_TRUE(view.sign_ins[1]["success"].toBool());

  // A new page's controller learns the session from the status and connects once.
  ControllerView second;
  TessarinController& s = *second.controller;
  EXPECT_EQ(s.currentAccount(), "alice@localhost");
  EXPECT_EQ(s.pageMode(), 3);
  // Both calls report success, though just one of them may start a connect; the count of progress
  // lines below tells the difference.
  EXPECT_EQ(s.connectCurrent(), tessarin::gui::controller::map_from_simple(true, ""));
  EXPECT_EQ(s.connectCurrent(), tessarin::gui::controller::map_from_simple(true, ""));
  // The status query goes after the connects through the same actor.
  int statuses = second.statuses;
  s.getSessionStatus();
  ASSERT_TRUE(pump_until([&] { return second.statuses > statuses; }));
  EXPECT_EQ(second.lines_equal("Connecting as alice@localhost..."), 1u);

  // Switching to bob.
  view.pages.clear();
  // The returned map says only that the switch was accepted. The account is emptied and the
  // progress page shown within the call; the new account follows through events.
  EXPECT_EQ(c.switchAccount("bob@localhost"), tessarin::gui::controller::map_from_simple(true, ""));
  EXPECT_EQ(c.currentAccount(), "");
  EXPECT_EQ(c.pageMode(), 2);
  // Right after the call loggedIn may still describe alice's session, so bob has to appear both as
  // the account and as the session's own JID.
  ASSERT_TRUE(pump_until([&] {
    return c.currentAccount() == "bob@localhost" && c.ownJid() == "bob@localhost" && c.loggedIn();
  }));
  EXPECT_EQ(c.pageMode(), 3);
  EXPECT_GE(view.lines_equal("Connecting as bob@localhost..."), 1u);

  // Logging out: the page at once, the answer later.
  EXPECT_TRUE(c.logout().isEmpty());
  EXPECT_EQ(c.pageMode(), 1);
  EXPECT_FALSE(c.loggedIn());
  EXPECT_EQ(c.currentAccount(), "");
  ASSERT_TRUE(pump_until([&] { return !view.logouts.empty(); }));
  EXPECT_EQ(view.logouts[0], tessarin::gui::controller::map_from_simple(true, ""));
  EXPECT_FALSE(c.accountPresent());

  // The saved accounts: both are listed; removing one reloads the list.
  tessarin::gui::accounts::TessarinAccounts accounts;
  std::vector<std::string> loads;
  std::vector<std::string> removals;
  QObject::connect(&accounts, &tessarin::gui::accounts::TessarinAccounts::accountsLoaded,
                   [&](bool success, const QString& message) {
                     loads.push_back((success ? "ok " : "failed ") + message.toStdString());
                   });
  QObject::connect(&accounts, &tessarin::gui::accounts::TessarinAccounts::removeAccountFinished,
                   [&](bool success, const QString& message) {
                     removals.push_back((success ? "ok " : "failed ") + message.toStdString());
                   });
  // Without a registry the request is refused through the return value and emits nothing, so the
  // first entry in loads comes from setting the registry, which starts a load by itself.
  EXPECT_FALSE(accounts.loadAccounts()) << "not connected yet";
  accounts.setProperty("registry", QVariant::fromValue<QObject*>(world().registry.get()));
  ASSERT_TRUE(pump_until([&] { return loads.size() == 1; }));
  EXPECT_EQ(loads[0], "ok ");
  // Just alice and bob were signed in with success; the attempt with the wrong password left no
  // further entry.
  EXPECT_EQ(accounts.accountCount(), 2);
  QAbstractItemModel* rows = qobject_cast<QAbstractItemModel*>(accounts.accounts());
  ASSERT_TRUE(rows);
  std::vector<std::string> titles;
  for (int row = 0; row < rows->rowCount(); ++row) {
    titles.push_back(rows->data(rows->index(row, 0), Qt::UserRole + 2).toString().toStdString());
  }
  // Sorted because the order of the rows is not what is tested here.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"alice@localhost", "bob@localhost"}));
  // An empty first argument is refused at once and leaves no trace in removals, which holds a
  // single entry at the end.
  EXPECT_FALSE(accounts.removeAccount("", "bob@localhost"));
  EXPECT_TRUE(accounts.removeAccount("bob@localhost", "bob@localhost"));
  // Waits for the reload and not for the removal signal. When the second load has come in, the
  // removal has been reported already and the count can be checked too.
  ASSERT_TRUE(pump_until([&] { return loads.size() == 2; }));
  EXPECT_EQ(removals, (std::vector<std::string>{"ok "}));
  EXPECT_EQ(accounts.accountCount(), 1);
  EXPECT_FALSE(accounts.busy());
}

TEST_F(ControllerTest, DiagnosticsRowsBecomeMapsFromTheDatabase) {
  ControllerView view;
  TessarinController& c = *view.controller;
  // The diagnostics requests name no account; they answer for the signed-in one, which is why
  // zed's row must not appear below.
  ASSERT_NO_FATAL_FAILURE(sign_in(view, "alice@localhost"));

  // Two events of the last hour for alice, one of them without a reason, and one for another
  // account.
  namespace diag = tessarin_data::db::diagnostics;
  // The test's own database work runs on a separate arbiter, so block_on can wait for it without
  // the Qt loop being pumped.
  rt::Arbiter loop("controller-test-db");
  auto pool = rt::test_support::block_on(loop.executor(), tessarin_data::db::open());
  ASSERT_TRUE(pool);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::vector<diag::DiagnosticEventRow> seeded{
      {.account = "alice@localhost",
       .occurred_at = now - 120,
       .category = "reconnect",
       .event = "stream_lost",
       .reason = "timeout"},
      {.account = "alice@localhost",
       .occurred_at = now - 60,
       .category = "reconnect",
       .event = "stream_lost"},
      {.account = "zed@localhost",
       .occurred_at = now - 60,
       .category = "reconnect",
       .event = "stream_lost"},
  };
  for (const auto& row : seeded) {
    ASSERT_TRUE(rt::test_support::block_on(loop.executor(), diag::record(*pool, row)));
  }

  std::vector<QVariantList> health;
  std::vector<QVariantList> events;
  QObject::connect(&c, &TessarinController::connectionHealthLoaded,
                   [&](const QVariantList& rows) { health.push_back(rows); });
  QObject::connect(&c, &TessarinController::reconnectEventsLoaded,
                   [&](const QVariantList& rows) { events.push_back(rows); });
  c.requestConnectionHealth(1);
  c.requestReconnectEvents(1);
  ASSERT_TRUE(pump_until([&] { return health.size() == 1 && events.size() == 1; }));

  // Alice's two events share category and event but differ in their reason, so they make two rows
  // with a count of 1 each and not one row with 2.
  ASSERT_EQ(health[0].size(), 2);
  for (const QVariant& row : health[0]) {
    QVariantMap map = row.toMap();
    EXPECT_EQ(map["category"].toString(), "reconnect");
    EXPECT_EQ(map["count"].userType(), QMetaType::Double);
    EXPECT_EQ(map["count"].toDouble(), 1.0);
  }
  ASSERT_EQ(events[0].size(), 2);
  // The newest event comes first: the one from 60 seconds ago is row 0, the one from 120 seconds
  // ago row 1.
  QVariantMap newest = events[0][0].toMap();
  EXPECT_EQ(newest["occurredAt"].userType(), QMetaType::Double);
  EXPECT_EQ(newest["occurredAt"].toDouble(), static_cast<double>(now - 60));
  EXPECT_EQ(newest["reason"].toString(), "") << "an absent reason is empty text";
  EXPECT_EQ(events[0][1].toMap()["reason"].toString(), "timeout");
  // QVariantMap returns its keys sorted, so the expected list is alphabetical. It also shows that
  // no further column is passed on.
  EXPECT_EQ(newest.keys(), (QStringList{"category", "event", "occurredAt", "reason"}));
}

TEST_F(ControllerTest, RegistersANewAccountInBand) {
  ControllerView view;
  TessarinController& c = *view.controller;
  std::vector<QVariantMap> forms;
  std::vector<std::string> outcomes;
  QObject::connect(&c, &TessarinController::registrationFormReceived,
                   [&](const QVariant& form) { forms.push_back(form.toMap()); });
  QObject::connect(&c, &TessarinController::registrationSucceeded,
                   [&](const QString& jid, const QString& password) {
                     outcomes.push_back("ok " + jid.toStdString() + " " + password.toStdString());
                   });
  QObject::connect(&c, &TessarinController::registrationFailed, [&](const QString& error) {
    outcomes.push_back("failed " + error.toStdString());
  });
  c.startRegistration("localhost");
  // Waits for a failure as well as for the form, so a refusal ends the test at once with its
  // message instead of running into the time limit.
  ASSERT_TRUE(pump_until([&] { return !forms.empty() || !outcomes.empty(); }));
  ASSERT_EQ(forms.size(), 1u) << (outcomes.empty() ? "" : outcomes[0]);
  QVariantMap answers;
  // The answers are keyed by the field names the server sent. The size check below stops the test
  // if the form lacks either of the two.
  for (const QVariant& field : forms[0]["fields"].toList()) {
    QString var = field.toMap()["var"].toString();
    if (var == "username") answers[var] = "dora";
    if (var == "password") answers[var] = "long enough secret";
  }
  ASSERT_EQ(answers.size(), 2);
  c.submitRegistration(answers);
  ASSERT_TRUE(pump_until([&] { return !outcomes.empty(); }));
  // The signal carries the full new JID and the password that was typed, so a page can sign in
  // with them directly.
  EXPECT_EQ(outcomes[0], "ok dora@localhost long enough secret");
}

TEST_F(ControllerTest, ARosterActionWithoutASessionIsUnavailable) {
  // A command actor of its own, never given a session.
  tessarin_app::actor::Actors bundle = *world().actors;
  // state_tx lives to the end of the test and never sends, so the command actor sees nothing but
  // the default connection state.
  auto [state_tx, state_rx] = rt::watch::channel(tessarin_core::connection::ConnectionState{});
  bundle.command = rt::start<tessarin_app::commands::CommandActor>(
      bundle.worker_arbiter->executor(), bundle.event_bus, std::move(state_rx));
  auto registry = tessarin::actor::ActorRegistry::from_actors(
      std::make_shared<const tessarin_app::actor::Actors>(bundle), world().gui->executor());
  ControllerView view(*registry);
  view.controller->addRosterContact("erin@localhost", "Erin", "");
  view.controller->removeRosterContact("erin@localhost");
  // Each request gets its own report, even though both fail for the same reason and name the same
  // contact.
  ASSERT_TRUE(pump_until([&] { return view.actions.size() == 2; }));
  EXPECT_EQ(view.actions,
            (std::vector<std::string>{"2 erin@localhost failed XMPP connection is unavailable",
                                      "3 erin@localhost failed XMPP connection is unavailable"}));
  view.controller.reset();
}

TEST_F(ControllerTest, TheRosterActionsOfALinkReachAnIndependentContact) {
  Prosody& server = *world().server;
  ASSERT_TRUE(server.register_account("carol", kPassword));
  tessarin_core::test_support::TempDir dir;
  const std::filesystem::path output = dir.path() / "carol.out";
  auto peer =
      tessarin_test::process::spawn({"/usr/bin/python3", ROSTER_PEER, "carol@localhost",
                                     std::string(kPassword), std::string(server.address()),
                                     std::to_string(server.ports().c2s), server.ca_file().native()},
                                    output);
  ASSERT_TRUE(peer) << peer.error().to_string();
  // No request is sent before the peer reports ready, since it could otherwise arrive while nobody
  // is listening.
  ASSERT_TRUE(pump_until([&] { return peer_printed(output, "ready"); }))
      << tessarin_test::process::read_text_file(output);

  ControllerView view;
  TessarinController& c = *view.controller;
  ASSERT_NO_FATAL_FAILURE(sign_in(view, "alice@localhost"));
  // Each action waits for its report, so that the contact sees them in order.
  auto act = [&](const std::function<void()>& action) {
    std::size_t before = view.actions.size();
    action();
    ASSERT_TRUE(pump_until([&] { return view.actions.size() > before; }));
  };
  // A JID with a resource is refused for a roster entry. The refusal is reported like any other
  // result, so act does not hang on it.
  act([&] { c.addRosterContact("carol@localhost/phone", "Carol", ""); });
  act([&] { c.addRosterContact("carol@localhost", "Carol", "Friends"); });
  act([&] { c.subscribePresenceFromUri("carol@localhost", "Carol"); });
  // The report only covers the sending side. That the request travelled through the server to the
  // contact has to be seen in the peer's output, with a wait of its own.
  EXPECT_TRUE(pump_until([&] { return peer_printed(output, "subscribe alice@localhost"); }));
  act([&] { c.unsubscribePresence("carol@localhost"); });
  EXPECT_TRUE(pump_until([&] { return peer_printed(output, "unsubscribe alice@localhost"); }));
  act([&] { c.removeRosterContact("carol@localhost"); });
  // Stopped before the assertions that can leave the test early, so the process does not outlive a
  // failure in them.
  tessarin_test::process::stop(*peer, std::chrono::seconds(5));

  ASSERT_EQ(view.actions.size(), 5u);
  // Only the start is compared, because the rest of the message is the JID parser's own wording.
  EXPECT_TRUE(view.actions[0].starts_with("2 carol@localhost/phone failed invalid JID: "))
      << view.actions[0];
  // The action numbers follow the calls: 2 for adding, 4 for subscribing, 5 for unsubscribing and
  // 3 for removing.
  EXPECT_EQ(std::vector<std::string>(view.actions.begin() + 1, view.actions.end()),
            (std::vector<std::string>{"2 carol@localhost ok ", "4 carol@localhost ok ",
                                      "5 carol@localhost ok ", "3 carol@localhost ok "}));
}

TEST_F(ControllerTest, ARosterActionWithoutACommandActorIsUnavailableAtOnce) {
  TessarinController c;
  std::vector<std::string> actions;
  QObject::connect(&c, &TessarinController::xmppUriActionFinished,
                   [&](int action, const QString& jid, bool success, const QString& message) {
                     actions.push_back(std::to_string(action) + " " + jid.toStdString() + " " +
                                       (success ? "ok " : "failed ") + message.toStdString());
                   });
  // Not connected yet: no model actor, nothing happens.
  c.addRosterContact("erin@localhost", "Erin", "");
  EXPECT_TRUE(actions.empty());
  // A model actor of its own, never given the command actor's address.
  namespace msg = tessarin_app::commands::messages;
  // Starts the model actor by hand, past the registry that would pass it the command actor's
  // address. It runs on the GUI executor, so the messages below are handled only once the loop is
  // pumped.
  auto actor = tessarin::actor::start_model_actor(&c, world().gui->executor());
  actor.do_send(msg::SubscribePresenceFromUriRequested{.jid = "erin@localhost", .nick = "Erin"});
  actor.do_send(msg::UnsubscribePresenceRequested{.jid = "erin@localhost"});
  std::vector<std::string> classified;
  QObject::connect(&c, &TessarinController::entityClassified,
                   [&](const QString& jid, bool is_muc, bool ok, bool known) {
                     // Any flag that is true adds " !", so the bare JID expected below stands for
                     // all three being false.
                     classified.push_back(jid.toStdString() + (is_muc || ok || known ? " !" : ""));
                   });
  actor.do_send(msg::ClassifyEntityRequested{.jid = "room@conference.localhost"});
  ASSERT_TRUE(pump_until([&] { return actions.size() == 2 && classified.size() == 1; }));
  EXPECT_EQ(actions,
            (std::vector<std::string>{"4 erin@localhost failed XMPP connection is unavailable",
                                      "5 erin@localhost failed XMPP connection is unavailable"}));
  EXPECT_EQ(classified, (std::vector<std::string>{"room@conference.localhost"}));
}

TEST_F(ControllerTest, ContactRoomAndChannelQueriesAnswerWithTheirSignals) {
  ControllerView view;
  TessarinController& c = *view.controller;
  std::vector<QVariantMap> statuses;
  std::vector<QVariantMap> stickers;
  std::vector<QVariantMap> activities;
  std::vector<QVariantMap> blogs;
  QObject::connect(&c, &TessarinController::contactStatusLoaded,
                   [&](const QVariantMap& map) { statuses.push_back(map); });
  QObject::connect(&c, &TessarinController::cachedStickersLoaded,
                   [&](const QVariantMap& map) { stickers.push_back(map); });
  QObject::connect(&c, &TessarinController::roomActivityLoaded,
                   [&](const QVariantMap& map) { activities.push_back(map); });
  QObject::connect(&c, &TessarinController::contactBlogChecked,
                   [&](const QVariantMap& map) { blogs.push_back(map); });
  // Texts that are no JIDs send nothing.
  c.requestContactStatus("");
  c.requestRoomActivity("a@b@c");
  c.checkContactBlog("a@b@c");
  c.requestContactStatus("bob@localhost");
  EXPECT_TRUE(c.getCachedStickers().isEmpty()) << "the answer comes with the signal";
  c.requestRoomActivity("room@conference.localhost");
  c.checkContactBlog("bob@localhost");
  // The calls for bob bring two contactStatusLoaded signals and one of each other kind. Texts that
  // were wrongly let through would add further answers.
  ASSERT_TRUE(pump_until([&] {
    return statuses.size() == 2 && stickers.size() == 1 && activities.size() == 1 &&
           blogs.size() == 1;
  }));
  for (const QVariantMap& status : statuses) {
    EXPECT_EQ(status["jid"].toString(), "bob@localhost");
    EXPECT_TRUE(status.contains("label") && status.contains("statusText"));
  }
  EXPECT_TRUE(stickers[0].contains("success") && stickers[0].contains("stickers"));
  EXPECT_EQ(activities[0]["chatId"].toString(), "room@conference.localhost");
  EXPECT_EQ(blogs[0]["jid"].toString(), "bob@localhost");
}

namespace msg = tessarin_app::commands::messages;

// What the location and push stand-in was told, one line each.
struct StandInNotes {
  // The actor notes lines on a worker thread while the test polls from the GUI thread. copy()
  // hands out a copy, so the lock is not held while the test compares.
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A comma goes in once the result is no longer empty. An empty entry between two JIDs would show
// up as ",,", which is how the test would notice that empty entries were not filtered.
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : ",") + text;
  return all;
}

// Answers the location queries and notes the location and push commands that the command actor
// does not handle itself.
class LocationStandIn : public rt::Actor<LocationStandIn> {
 public:
  explicit LocationStandIn(std::shared_ptr<StandInNotes> notes) : notes_(std::move(notes)) {}

  std::vector<tessarin_core::models::ContactMapRow> handle(msg::RequestContactLocations, Context&) {
    // The first row sets every field with a distinct value; the second has just a JID and a name,
    // so the conversion also meets defaults.
    return {{.jid = "dora@localhost",
             .display_name = "Dora",
             .label = "Harbour",
             .photo = "",
             .latitude = 1.5,
             .longitude = -2.25,
             .updated_at = 1700000000,
             .encrypted = true},
            {.jid = "erin@localhost", .display_name = "erin@localhost"}};
  }
  std::optional<tessarin_core::models::PublishedLocation> handle(msg::RequestPublishedLocation,
                                                                 Context&) {
    return std::nullopt;
  }
  std::vector<std::string> handle(msg::RequestLocationRecipients, Context&) {
    return {"dora@localhost"};
  }
  void handle(msg::AddLocationRecipientsRequested m, Context&) {
    notes_->add("add " + joined(m.jids));
  }
  void handle(msg::RegisterPushTokenRequested m, Context&) { notes_->add("token " + m.token); }

 private:
  std::shared_ptr<StandInNotes> notes_;
};

TEST_F(ControllerTest, LocationsAndPushReachTheCommandLayersRecipients) {
  auto notes = std::make_shared<StandInNotes>();
  tessarin_app::actor::Actors bundle = *world().actors;
  // The notes are shared with the actor, which may still hold them after the test body has
  // returned.
  auto stand_in = rt::start<LocationStandIn>(bundle.worker_arbiter->executor(), notes);
  bundle.links.point_at(stand_in);
  auto registry = tessarin::actor::ActorRegistry::from_actors(
      std::make_shared<const tessarin_app::actor::Actors>(bundle), world().gui->executor());
  ControllerView view(*registry);
  TessarinController& c = *view.controller;
  std::vector<std::string> order;
  std::vector<QVariantList> located;
  std::vector<QVariantMap> published;
  std::vector<QVariantList> recipients;
  QObject::connect(&c, &TessarinController::locationSharersChanged,
                   [&] { order.push_back("sharers"); });
  QObject::connect(&c, &TessarinController::contactLocationsLoaded, [&](const QVariantList& rows) {
    order.push_back("rows");
    located.push_back(rows);
  });
  QObject::connect(&c, &TessarinController::publishedLocationLoaded,
                   [&](const QVariantMap& map) { published.push_back(map); });
  QObject::connect(&c, &TessarinController::locationRecipientsLoaded,
                   [&](const QVariantList& rows) { recipients.push_back(rows); });

  c.requestContactLocations();
  c.requestPublishedLocation();
  c.requestLocationRecipients();
  ASSERT_TRUE(pump_until(
      [&] { return located.size() == 1 && published.size() == 1 && recipients.size() == 1; }));
  // The model of sharers is updated before the rows are announced, so a page that reacts to the
  // rows finds the model current. Each signal comes exactly once for one request.
  EXPECT_EQ(order, (std::vector<std::string>{"sharers", "rows"}));
  auto* sharers = qobject_cast<QAbstractItemModel*>(c.locationSharers());
  ASSERT_TRUE(sharers);
  ASSERT_EQ(sharers->rowCount(), 2);
  EXPECT_EQ(sharers->data(sharers->index(0, 0), Qt::UserRole + 1).toString(), "Dora");
  ASSERT_EQ(located[0].size(), 2);
  QVariantMap dora = located[0][0].toMap();
  // The time stays a 64-bit integer here, unlike the diagnostics rows, which carry theirs as a
  // double.
  EXPECT_EQ(dora["updatedAt"].userType(), QMetaType::LongLong);
  EXPECT_EQ(dora["latitude"].toDouble(), 1.5);
  EXPECT_TRUE(dora["encrypted"].toBool());
  EXPECT_EQ(dora["label"].toString(), "Harbour");
  EXPECT_TRUE(published[0].isEmpty()) << "nothing published yet";
  ASSERT_EQ(recipients[0].size(), 1);
  EXPECT_EQ(recipients[0][0].toMap()["jid"].toString(), "dora@localhost");

  // Empty entries are left out, and a list of them sends nothing; so does an empty token.
  c.addLocationRecipients({"", ""});
  c.registerPushToken("");
  // Follows the calls with nothing to send, so by the time these two notes are in, a note from the
  // earlier ones would have been there too and the count would be wrong.
  c.addLocationRecipients({"dora@localhost", "", "erin@localhost"});
  c.registerPushToken("tok-1");
  ASSERT_TRUE(pump_until([&] { return notes->copy().size() == 2; }));
  EXPECT_EQ(notes->copy(),
            (std::vector<std::string>{"add dora@localhost,erin@localhost", "token tok-1"}));
  EXPECT_EQ(log_count("Received empty push token; skipping registration"), 1u);
}

// Last: the actors stop here.
TEST_F(ControllerTest, AfterShutdownBeganGuardedInvokablesDoNothing) {
  // Built before the shutdown begins, because its constructor waits for a session status from
  // actors that still run.
  ControllerView view;
  TessarinController& c = *view.controller;
  c.connectAccount("frank@localhost", "");
  world().registry->finish_shutdown();
  EXPECT_TRUE(c.logout().isEmpty());
  // A logout that took effect would have emptied the account, as in the sign-in test. That frank
  // is still there shows the call stopped at the guard.
  EXPECT_EQ(c.currentAccount(), "frank@localhost");
  // Before the shutdown this call answers with a success map even when it has nothing to do; the
  // empty map marks the guarded case, and no connect is left pending.
  EXPECT_TRUE(c.connectCurrent().isEmpty());
  EXPECT_TRUE(c.pending_connect_jid().empty());
  c.updateContentHubActive(true);
  EXPECT_TRUE(c.content_hub_active()) << "no guard on the content-hub flag";
  // Blocks until the actors have ended. The cleanup that follows stops the server and removes the
  // directories, which they must no longer be using.
  world().registry->wait_for_shutdown();
}

}  // namespace controller_test
}  // namespace
}  // namespace tessarin_test
