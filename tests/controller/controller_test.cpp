// The session controller on a real actor system and command actor, on an offscreen GUI thread,
// against Prosody: its reactions to events published on the real bus, sign-in (with a wrong
// password too), connect, switch, logout, in-band registration and a roster action without a
// session, and its invokables once shutdown has begun.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fixtures/prosody/prosody.hpp"
#include "rt/test_support.hpp"
#include "rt_qt/gui_context.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin/gui/accounts.hpp"
#include "tessarin/gui/controller.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin/registration.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test {
namespace {
namespace controller_test {

using tessarin::gui::controller::TessarinController;
namespace events = tessarin_proto::events;

constexpr std::string_view kPassword = "correct horse";

// One offscreen application, one Prosody with alice and bob, one actor system reaching it.
struct ControllerWorld {
  ControllerWorld() {
    base::log::Builder builder;
    builder.add_directive({.target = "tessarin", .level = base::log::Level::Debug})
        .sink([this](std::string_view line) { journal.add(std::string(line)); });
    base::log::install(builder.build());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    application = std::make_unique<QGuiApplication>(argc, argv);
    gui.emplace();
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
    tessarin_session::actor::ServerOverrides reach;
    if (server) {
      reach.starttls = tessarin_proto::managed_client::ServerOverride{
          .endpoint = xmpp::dns::Endpoint{std::string(server->address()), server->ports().c2s},
          .tls = {.extra_ca_file = server->ca_file()}};
    }
    actors = tessarin_app::actor::spawn_actor_system(std::move(reach));
    registry = tessarin::actor::ActorRegistry::from_actors(actors, gui->executor());
  }

  rt::test_support::Journal journal;
  std::optional<tessarin_core::test_support::XdgDirs> dirs{std::in_place};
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

ControllerWorld& world();

// A registry whose bundle has a bus of its own, which only the test publishes on: the live
// session's events cannot interleave with the test's.
struct PrivateBus {
  PrivateBus() {
    tessarin_app::actor::Actors bundle = *world().actors;
    bundle.event_bus = rt::start<events::EventBus>(bundle.worker_arbiter->executor());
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
  void TearDown() override {
    world().server.reset();
    world().dirs.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kControllerCleanup =
    ::testing::AddGlobalTestEnvironment(new ControllerCleanup);

// Runs the Qt event loop until `done` holds; false after a real-time safety net, generous for
// sign-ins against a loaded server.
bool pump_until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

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
  explicit ControllerView(tessarin::actor::ActorRegistry& registry = *world().registry)
      : controller(std::make_unique<TessarinController>()) {
    TessarinController* c = controller.get();
    QObject::connect(c, &TessarinController::authProgress, [this](const QVariantMap& map) {
      progress.push_back(map["message"].toString().toStdString());
    });
    QObject::connect(c, &TessarinController::pageModeChanged,
                     [this, c] { pages.push_back(c->pageMode()); });
    QObject::connect(c, &TessarinController::loggedInChanged, [this, c] {
      if (c->loggedIn()) ++online;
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
                       actions.push_back(std::to_string(action) + " " + jid.toStdString() + " " +
                                         (success ? "ok " : "failed ") + message.toStdString());
                     });
    controller->setProperty("registry", QVariant::fromValue<QObject*>(&registry));
    EXPECT_TRUE(pump_until([&] { return controller->ready() && statuses > 0; }));
  }

  std::size_t lines_equal(std::string_view text) const {
    return static_cast<std::size_t>(std::count(progress.begin(), progress.end(), text));
  }

  std::unique_ptr<TessarinController> controller;
  std::vector<std::string> progress;
  std::vector<int> pages;
  int statuses = 0;
  // How often loggedIn became true.
  int online = 0;
  std::vector<QVariantMap> sign_ins;
  std::vector<QVariantMap> logouts;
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
  int before = view.markers;
  publish(events::ChannelDiscoveryChanged{});
  ASSERT_TRUE(pump_until([&] { return view.markers > before; }));
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const std::vector<PushCase> cases{
      {PushStatus::Rejected, true},       {PushStatus::Rejected, true},
      {PushStatus::NoEndpoint, false},    {PushStatus::ServerUnsupported, true},
      {PushStatus::DisableFailed, false}, {PushStatus::NoDistributor, true}};
  int round = 0;
  for (const PushCase& p : cases) {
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
  EXPECT_EQ(c.pushValidationState(), "awaiting_validation_with_error");
  EXPECT_EQ(c.pushValidationMessage(), "no answer");
  EXPECT_EQ(validation_signals, 1);
}

TEST_F(ControllerTest, TransfersDropsAndSignInFailuresFromEvents) {
  PrivateBus bus;
  ControllerView view(*bus.registry);
  TessarinController& c = *view.controller;
  auto transfer = [](std::string id, std::string phase) {
    return [id, phase] { return events::FileTransferUpdated{.id = id, .phase = phase}; };
  };
  // Two transfers overlap: the end of the first leaves the second counted.
  publish_and_settle(bus, view, {transfer("a", "offered"), transfer("b", "transferring")});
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
  EXPECT_EQ(c.initialSyncTotal(), 1);
  publish_and_settle(bus, view, {[] { return events::ConnectionChanged{.connected = false}; }});
  EXPECT_TRUE(c.loggedIn());
  EXPECT_FALSE(c.profileReady());
  EXPECT_FALSE(c.jingleTransferActive());
  EXPECT_EQ(c.initialSyncTotal(), 0);
  EXPECT_TRUE(c.reconnectingFromSuspend());

  // A rejected sign-in outside an interactive one changes nothing; inside one it fails it.
  publish_and_settle(bus, view, {[] { return events::LoginFailed{.message = "not-authorized"}; }});
  EXPECT_FALSE(c.authError());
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
  EXPECT_FALSE(user.contains("captchaUrl"));
  QVariantMap captcha = fields[1].toMap();
  EXPECT_EQ(captcha["type"].toString(), "captcha-image");
  EXPECT_EQ(captcha["captchaUrl"].toString(), "data:image/png;base64,AA==");
  EXPECT_EQ(captcha["options"].toList()[0].toMap()["label"].toString(), "A");
}

std::mutex g_qml_mutex;
std::vector<std::string> g_qml_warnings;

void collect_qml_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(g_qml_mutex);
  g_qml_warnings.push_back(text.toStdString());
}

TEST_F(ControllerTest, TheSessionPagesLoadWithoutWarnings) {
  tessarin::registration::register_qml_types();
  ControllerView view;
  tessarin::gui::Translator translator;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("ActorRegistry", world().registry.get());
  engine.rootContext()->setContextProperty("i18n", &translator);
  qInstallMessageHandler(collect_qml_warnings);
  std::vector<std::unique_ptr<QObject>> pages;
  for (const char* page : {"SplashPage", "LoginPage", "AuthProgressPage", "MainPage",
                           "AccountsPage", "RegistrationPage"}) {
    QQmlComponent component(
        &engine, QUrl::fromLocalFile(
                     QStringLiteral(TESSARIN_TEST_SOURCE_DIR "/qml/pages/%1.qml").arg(page)));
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
  pages.clear();
  qInstallMessageHandler(nullptr);
  std::lock_guard lock(g_qml_mutex);
  EXPECT_TRUE(g_qml_warnings.empty()) << ::testing::PrintToString(g_qml_warnings);
}

TEST_F(ControllerTest, AWrongPasswordShowsLoginWithTheServersText) {
  ControllerView view;
  TessarinController& c = *view.controller;
  EXPECT_EQ(c.pageMode(), 1) << "no saved account yet";
  c.connectXmppProfile("alice@localhost", "wrong");
  EXPECT_EQ(c.pageMode(), 2);
  ASSERT_TRUE(pump_until([&] { return c.pageMode() == 1; }));
  EXPECT_TRUE(c.authError());
  EXPECT_FALSE(c.authErrorMessage().isEmpty());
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
    view.pages.clear();
    c.connectXmppProfile(jid, QString::fromStdString(std::string(kPassword)));
    // The session's online bootstrap does not announce the profile yet: profileReady is shown
    // by the event tests.
    ASSERT_TRUE(pump_until([&] {
      return static_cast<int>(view.sign_ins.size()) == round && view.online == round &&
             c.loggedIn();
    })) << jid
        << " lines " << ::testing::PrintToString(view.progress);
    EXPECT_EQ(view.pages.front(), 2) << "AuthProgress first";
    EXPECT_EQ(c.pageMode(), 3);
    EXPECT_EQ(c.currentAccount(), jid);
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
  EXPECT_EQ(s.connectCurrent(), tessarin::gui::controller::map_from_simple(true, ""));
  EXPECT_EQ(s.connectCurrent(), tessarin::gui::controller::map_from_simple(true, ""));
  // The status query goes after the connects through the same actor.
  int statuses = second.statuses;
  s.getSessionStatus();
  ASSERT_TRUE(pump_until([&] { return second.statuses > statuses; }));
  EXPECT_EQ(second.lines_equal("Connecting as alice@localhost..."), 1u);

  // Switching to bob.
  view.pages.clear();
  EXPECT_EQ(c.switchAccount("bob@localhost"), tessarin::gui::controller::map_from_simple(true, ""));
  EXPECT_EQ(c.currentAccount(), "");
  EXPECT_EQ(c.pageMode(), 2);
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
  EXPECT_FALSE(accounts.loadAccounts()) << "not connected yet";
  accounts.setProperty("registry", QVariant::fromValue<QObject*>(world().registry.get()));
  ASSERT_TRUE(pump_until([&] { return loads.size() == 1; }));
  EXPECT_EQ(loads[0], "ok ");
  EXPECT_EQ(accounts.accountCount(), 2);
  QAbstractItemModel* rows = qobject_cast<QAbstractItemModel*>(accounts.accounts());
  ASSERT_TRUE(rows);
  std::vector<std::string> titles;
  for (int row = 0; row < rows->rowCount(); ++row) {
    titles.push_back(rows->data(rows->index(row, 0), Qt::UserRole + 2).toString().toStdString());
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"alice@localhost", "bob@localhost"}));
  EXPECT_FALSE(accounts.removeAccount("", "bob@localhost"));
  EXPECT_TRUE(accounts.removeAccount("bob@localhost", "bob@localhost"));
  ASSERT_TRUE(pump_until([&] { return loads.size() == 2; }));
  EXPECT_EQ(removals, (std::vector<std::string>{"ok "}));
  EXPECT_EQ(accounts.accountCount(), 1);
  EXPECT_FALSE(accounts.busy());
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
  ASSERT_TRUE(pump_until([&] { return !forms.empty() || !outcomes.empty(); }));
  ASSERT_EQ(forms.size(), 1u) << (outcomes.empty() ? "" : outcomes[0]);
  QVariantMap answers;
  for (const QVariant& field : forms[0]["fields"].toList()) {
    QString var = field.toMap()["var"].toString();
    if (var == "username") answers[var] = "dora";
    if (var == "password") answers[var] = "long enough secret";
  }
  ASSERT_EQ(answers.size(), 2);
  c.submitRegistration(answers);
  ASSERT_TRUE(pump_until([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes[0], "ok dora@localhost long enough secret");
}

TEST_F(ControllerTest, ARosterActionWithoutASessionIsUnavailable) {
  // A command actor of its own, never given a session.
  tessarin_app::actor::Actors bundle = *world().actors;
  auto [state_tx, state_rx] = rt::watch::channel(tessarin_core::connection::ConnectionState{});
  bundle.command = rt::start<tessarin_app::commands::CommandActor>(
      bundle.worker_arbiter->executor(), bundle.event_bus, std::move(state_rx));
  auto registry = tessarin::actor::ActorRegistry::from_actors(
      std::make_shared<const tessarin_app::actor::Actors>(bundle), world().gui->executor());
  ControllerView view(*registry);
  view.controller->addRosterContact("erin@localhost", "Erin", "");
  view.controller->removeRosterContact("erin@localhost");
  ASSERT_TRUE(pump_until([&] { return view.actions.size() == 2; }));
  EXPECT_EQ(view.actions,
            (std::vector<std::string>{"2 erin@localhost failed XMPP connection is unavailable",
                                      "3 erin@localhost failed XMPP connection is unavailable"}));
  view.controller.reset();
}

// Last: the actors stop here.
TEST_F(ControllerTest, AfterShutdownBeganGuardedInvokablesDoNothing) {
  ControllerView view;
  TessarinController& c = *view.controller;
  c.connectAccount("frank@localhost", "");
  world().registry->finish_shutdown();
  EXPECT_TRUE(c.logout().isEmpty());
  EXPECT_EQ(c.currentAccount(), "frank@localhost");
  EXPECT_TRUE(c.connectCurrent().isEmpty());
  EXPECT_TRUE(c.pending_connect_jid().empty());
  c.updateContentHubActive(true);
  EXPECT_TRUE(c.content_hub_active()) << "no guard on the content-hub flag";
  world().registry->wait_for_shutdown();
}

}  // namespace controller_test
}  // namespace
}  // namespace tessarin_test
