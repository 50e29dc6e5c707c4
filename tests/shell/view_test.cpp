// The normal start's GUI phase in process, on an offscreen Qt application and a real actor
// system: the QML module's registrations follow the table, and the main file loads into the
// view without a single QML warning.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt_qt/gui_context.hpp"
#include "sailfishapp/sailfishapp.hpp"
#include "tessarin/notification_actions.hpp"
#include "tessarin/registration.hpp"
#include "tessarin/startup.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace view_test {

using tessarin::registration::QmlKind;
using tessarin::registration::QmlRegistration;

// Guards g_warnings, because Qt runs a message handler on whichever thread logs the message.
std::mutex g_messages_mutex;
std::vector<std::string> g_warnings;

void collect_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // Only messages of warning level or above are kept, so chatter at debug or info level cannot
  // fail the final emptiness check.
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(g_messages_mutex);
  g_warnings.push_back(text.toStdString());
}

// The object QML makes of a registered name: a new instance, or the singleton.
std::unique_ptr<QObject> instantiate(QQmlEngine& engine, const QmlRegistration& row) {
  const QString name = QString::fromUtf8(row.qml_name);
  // QML can write a creatable type as an element but cannot instantiate a singleton that way. A
  // singleton is therefore read into property s of a plain QtObject, from which the caller takes
  // it back out.
  const QString source =
      row.kind == QmlKind::Creatable
          ? QStringLiteral("import Tessarin 1.0\n%1 {}\n").arg(name)
          : QStringLiteral(
                "import QtQml 2.15\nimport Tessarin 1.0\nQtObject { property var s: %1 }\n")
                .arg(name);
  QQmlComponent component(&engine);
  component.setData(source.toUtf8(), QUrl());
  // create() gives null when the source does not compile, so a name that QML does not know shows
  // up as an empty pointer. For a singleton the returned pointer owns the wrapper object only.
  return std::unique_ptr<QObject>(component.create());
}

TEST(ShellView, RegistrationsFollowTheTableAndTheMainFileLoadsWithoutWarnings) {
  tessarin_core::test_support::XdgDirs dirs;
  tessarin_core::test_support::ScopedEnv env;
  // Qt picks its platform plugin while the application object is constructed, so these variables
  // have to be set before that call.
  env.set("QT_QPA_PLATFORM", "offscreen")
      .set("QT_QUICK_BACKEND", "software")
      .set("TESSARIN_SHARE_DIR", TESSARIN_TEST_SOURCE_DIR);
  // QGuiApplication keeps referring to argc and argv for its whole life, which is why they are
  // static instead of locals of the test.
  static char name[] = "vuzedid-tessarin";
  static char uri[] = "xmpp:room@conference.localhost?join";
  static char* argv[] = {name, uri, nullptr};
  static int argc = 2;
  QGuiApplication* application = SailfishApp::application(argc, argv);
  rt_qt::GuiContext gui;

  tessarin::registration::register_qml_types();
  tessarin::notification_actions::register_platform_types();
  int previous_id = -1;
  for (const QmlRegistration& row : tessarin::registration::qml_registrations()) {
    // qmlTypeId gives -1 for an unknown name. Starting from -1, the strict comparison fails for a
    // missing registration as well as for one out of table order.
    const int id = qmlTypeId(tessarin::registration::kModuleUri, 1, 0, row.qml_name);
    EXPECT_GT(id, previous_id) << row.qml_name;
    previous_id = id;
  }

  // Installed before the application objects exist, so warnings from their creation, from the view
  // and from each page pushed below are all collected.
  qInstallMessageHandler(collect_warnings);
  tessarin::startup::TessarinApp app = tessarin::startup::create_app_objects(gui.executor());
  tessarin::startup::ViewBundle bundle =
      tessarin::startup::build_sailfish_view(*application, app, std::span<char* const>(argv, 2));
  QQuickView& view = *bundle.view;
  EXPECT_EQ(view.status(), QQuickView::Ready);
  EXPECT_EQ(view.title(), "Tessarin");
  EXPECT_EQ(QCoreApplication::applicationVersion(), "0.7.3");
  QQmlContext* context = view.rootContext();
  for (const char* property : {"ActorRegistry", "SettingsBridge", "i18n", "StartupUri"}) {
    EXPECT_TRUE(context->contextProperty(property).isValid()) << property;
  }
  EXPECT_EQ(context->contextProperty("StartupUri").toString(), uri);
  QCoreApplication::processEvents();

  // The pages the main file's menu opens load there too.
  QObject* stack = view.rootObject()->findChild<QObject*>("pageStack");
  ASSERT_TRUE(stack);
  // The chat list has to come last: openChat is later called on whatever page is then on top of
  // the stack.
  for (const char* page :
       {"pages/SettingsPage.qml", "pages/SupportedXepsPage.qml", "pages/ChatListPage.qml"}) {
    // Evaluating in the root object's context lets pageStack and the relative page path resolve as
    // they would inside the main file.
    QQmlExpression push(qmlContext(view.rootObject()), view.rootObject(),
                        QString("pageStack.push(Qt.resolvedUrl('%1'))").arg(page));
    EXPECT_TRUE(push.evaluate().value<QObject*>()) << page;
    EXPECT_FALSE(push.hasError()) << push.error().toString().toStdString();
    QCoreApplication::processEvents();
  }
  // Three pushed pages on top of the one page already there make 4.
  EXPECT_EQ(stack->property("depth").toInt(), 4);
  // The chat list opens a chat's page on the same stack.
  QQmlExpression open_chat(qmlContext(view.rootObject()), view.rootObject(),
                           "pageStack.currentItem.openChat('bob@localhost', 'Bob', false)");
  open_chat.evaluate();
  EXPECT_FALSE(open_chat.hasError()) << open_chat.error().toString().toStdString();
  QCoreApplication::processEvents();
  EXPECT_EQ(stack->property("depth").toInt(), 5);

  for (const QmlRegistration& row : tessarin::registration::qml_registrations()) {
    // Uses the view's own engine while the collector is still installed, so warnings from creating
    // these objects count too.
    auto object = instantiate(*view.engine(), row);
    ASSERT_TRUE(object) << row.qml_name;
    const QObject* made =
        row.kind == QmlKind::Creatable ? object.get() : object->property("s").value<QObject*>();
    ASSERT_TRUE(made) << row.qml_name;
    EXPECT_STREQ(made->metaObject()->className(), row.meta_object->className());
  }
  // The collector is removed before the lock is taken: a message logged by this thread while it
  // holds the mutex would make collect_warnings lock it a second time.
  qInstallMessageHandler(nullptr);
  std::lock_guard lock(g_messages_mutex);
  // The streamed front() is evaluated only when the expectation fails, which means the vector has
  // an element.
  EXPECT_TRUE(g_warnings.empty()) << g_warnings.front();
}

}  // namespace view_test
}  // namespace
