// The chat page in a QML engine on the offscreen platform: it loads without warnings and its
// view connects; and a handler of messagesLoaded that asks for the next page is served.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_env.hpp"
#include "command_stand_in.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin/registration.hpp"

namespace tessarin_test::chatview {
namespace {
namespace chat_page_test {

using tessarin_test::bridge::pump_until;
using tessarin_test::bridge::registry;

std::mutex g_page_warnings_mutex;
std::vector<std::string> g_page_warnings;

void collect_page_warnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(g_page_warnings_mutex);
  g_page_warnings.push_back(text.toStdString());
}

TEST(ChatPage, LoadsWithoutWarningsAndConnectsItsView) {
  tessarin::registration::register_qml_types();
  Translator translator;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("ActorRegistry", &registry());
  engine.rootContext()->setContextProperty("i18n", &translator);
  qInstallMessageHandler(collect_page_warnings);
  QQmlComponent component(&engine,
                          QUrl::fromLocalFile(TESSARIN_TEST_SOURCE_DIR "/qml/pages/ChatPage.qml"));
  // A one-to-one chat, and a room, whose page also asks for its people.
  for (const QVariantMap& shown :
       {QVariantMap{{"chatId", "alice@example.org"}, {"chatName", "Alice"}},
        QVariantMap{{"chatId", "room@muc.example.org"}, {"chatName", "Room"}, {"isGroup", true}}}) {
    std::unique_ptr<QObject> page(component.createWithInitialProperties(shown));
    ASSERT_TRUE(page) << component.errorString().toStdString();
    auto* view = page->findChild<TessarinChatView*>("chatView");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->chat(), shown.value("chatId").toString());
    EXPECT_TRUE(pump_until([&] { return view->ready(); }));
    page.reset();
    QCoreApplication::processEvents();
  }
  qInstallMessageHandler(nullptr);
  std::lock_guard lock(g_page_warnings_mutex);
  EXPECT_TRUE(g_page_warnings.empty()) << g_page_warnings.front();
}

TEST(ChatPage, AMessagesLoadedHandlerAskingForMoreIsServed) {
  auto stand_in = start_stand_in();
  auto view = std::make_unique<TessarinChatView>();
  view->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
  ASSERT_TRUE(pump_until([&] { return view->ready(); }));
  view->set_command_links(stand_in.links());
  view->set_chat("alice@example.org");
  int pages = 0;
  QObject::connect(view.get(), &TessarinChatView::messagesLoaded, [&] {
    // The state is complete when the signal comes: the page asks for the next one at once.
    EXPECT_FALSE(view->loading());
    if (++pages < 3) view->loadHistory(50);
  });
  view->loadHistory(50);
  EXPECT_TRUE(pump_until([&] { return pages == 3; }));
  EXPECT_EQ(stand_in.state->lines_starting("RequestChatHistory"),
            (std::vector<std::string>{"RequestChatHistory alice@example.org 50 Initial",
                                      "RequestChatHistory alice@example.org 50 Older",
                                      "RequestChatHistory alice@example.org 50 Older"}));
}

}  // namespace chat_page_test
}  // namespace
}  // namespace tessarin_test::chatview
