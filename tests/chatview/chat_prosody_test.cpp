// The chat view of the whole actor system signed in to Prosody as alice, on an offscreen GUI
// thread, talking to bob, an independent client (slixmpp, chat_peer.py): the stored rows show
// when the chat opens, a sent text keeps one row that the peer's receipt marks delivered, the
// peer's composing shows and runs out, its reply shows once, and a message whose out-of-band
// URL names a local file shows no local media and downloads nothing.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "proto/live_client.hpp"
#include "rt/test_support.hpp"
#include "rt_qt/gui_context.hpp"
#include "tessarin/actor/registry.hpp"
#include "tessarin/gui/chat_view.hpp"
#include "tessarin/gui/typing_status.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events/record_test_support.hpp"

namespace tessarin_test::chatview {
namespace {
namespace chat_prosody_test {

using namespace std::chrono_literals;
using tessarin_proto::events::test_support::EventRecord;
using tessarin_proto::events::test_support::EventRecorder;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;

constexpr std::string_view kPassword = "correct horse";
constexpr const char* kAlice = "alice@localhost";
constexpr const char* kBob = "bob@localhost";

// Runs the Qt event loop until `done` holds; false after a real-time safety net, generous for a
// loaded server.
template <class F>
bool pump_until(F done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs the task on the actor system's worker thread while the GUI thread serves its events.
void run(rt::Executor executor, rt::Task<void> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto wrapped = [](rt::Task<void> inner,
                    std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
    co_await std::move(inner);
    *flag = true;
  };
  rt::spawn_detached(executor, wrapped(std::move(task), done));
  EXPECT_TRUE(pump_until([&] { return done->load(); }));
}

// Two earlier messages with bob.
rt::Task<void> store_history() {
  auto pool = co_await tessarin_data::db::open();
  EXPECT_TRUE(pool);
  if (!pool) co_return;
  for (int n = 1; n <= 2; ++n) {
    models::XmppMessage stored{.id = "stored-" + std::to_string(n),
                               .chat_id = *models::ChatId::from_str(kBob)};
    stored.text = "earlier " + std::to_string(n);
    stored.timestamp_unix = 1000 + n;
    stored.kind = "chat";
    stored.sender_id = *models::MessageSender::from_str(kBob);
    auto inserted = co_await tessarin_data::db::message::insert_message(*pool, kAlice, stored);
    EXPECT_TRUE(inserted);
  }
}

// One offscreen application and one actor system reaching the server, with a recorder of the
// bus's events; made by the first test.
struct ChatWorld {
  explicit ChatWorld(tessarin_session::actor::ServerOverrides reach) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    application = std::make_unique<QGuiApplication>(argc, argv);
    gui.emplace();
    actors = tessarin_app::actor::spawn_actor_system(std::move(reach));
    registry = tessarin::actor::ActorRegistry::from_actors(actors, gui->executor());
    recorder = rt::start<EventRecorder>(actors->worker_arbiter->executor(), events);
    actors->event_bus.do_send(events::SubscribeEvents<EventRecorder>{*recorder});
  }

  std::optional<tessarin_core::test_support::XdgDirs> dirs{std::in_place};
  int argc = 1;
  char name[24] = "chat_prosody_test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication> application;
  std::optional<rt_qt::GuiContext> gui;
  tessarin::actor::SharedActors actors;
  std::unique_ptr<tessarin::actor::ActorRegistry> registry;
  std::shared_ptr<EventRecord> events = std::make_shared<EventRecord>();
  std::optional<rt::Addr<EventRecorder>> recorder;
};

// Never destroyed: the actor threads run to the end of the process.
ChatWorld* g_chat_world = nullptr;

ChatWorld& world() {
  return *g_chat_world;
}

class ChatProsodyTest : public ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob"}, kPassword); }
  // After the last test the server stops and the directories go.
  static void TearDownTestSuite() {
    if (g_chat_world) g_chat_world->dirs.reset();
    ProsodySuite::TearDownTestSuite();
  }

  void SetUp() override {
    ProsodySuite::SetUp();
    if (HasFatalFailure()) return;
    if (!g_chat_world) {
      g_chat_world =
          new ChatWorld({.starttls = proto::reach(*server_, proto::ConnectionMethod::StartTls)});
    }
  }

  void TearDown() override {
    if (peer_) process::stop(*peer_, 5s);
  }

  // Sends the query to the command actor and waits for its answer.
  template <class M>
  void ask_command(M query) {
    auto command = world().actors->command;
    run(world().actors->worker_arbiter->executor(), [](auto to, M message) -> rt::Task<void> {
      auto asking = to.send(std::move(message));
      auto answer = co_await std::move(asking);
      EXPECT_TRUE(answer);
    }(command, std::move(query)));
  }

  void sign_in() {
    ask_command(tessarin_app::commands::messages::ConnectXmppProfileRequested{
        .jid = kAlice, .password = std::string(kPassword)});
    ASSERT_TRUE(pump_until([&] {
      const auto changes = world().events->of<events::ConnectionChanged>();
      return std::ranges::any_of(changes, [](const auto& c) { return c.connected; });
    }));
    // Plaintext with bob, as a user choosing it would.
    ask_command(tessarin_app::commands::messages::SetChatEncryptionModeRequested{
        .chat_id = *models::ChatId::from_str(kBob), .mode = "plaintext"});
  }

  void start_peer() {
    const auto events_file = *world().dirs / "peer.events";
    const auto output = *world().dirs / "peer.out";
    const Prosody& server = *server_;
    auto peer = process::spawn(
        {"/usr/bin/python3", CHAT_PEER, kBob, std::string(kPassword), std::string(server.address()),
         std::to_string(server.ports().c2s), server.ca_file().native(), events_file.native()},
        output);
    ASSERT_TRUE(peer) << peer.error().to_string();
    peer_ = *peer;
    ASSERT_TRUE(process::wait_for(90s, [&] {
      return process::read_text_file(events_file).find("online") != std::string::npos;
    })) << process::read_text_file(output);
  }

  std::optional<pid_t> peer_;
};

// The rows whose text is `text`.
std::vector<MessageListItem> rows_with(TessarinChatView& view, const char* text) {
  std::vector<MessageListItem> found;
  for (const auto& row : view.list().rows()) {
    if (row.text == text) found.push_back(row);
  }
  return found;
}

TEST_F(ChatProsodyTest, AConversationWithAnIndependentPeer) {
  run(world().actors->worker_arbiter->executor(), store_history());
  sign_in();
  start_peer();

  TessarinChatView view;
  view.setProperty("registry", QVariant::fromValue<QObject*>(world().registry.get()));
  TessarinTypingStatus typing;
  typing.set_timings({.typing = 300ms});
  typing.setProperty("registry", QVariant::fromValue<QObject*>(world().registry.get()));
  ASSERT_TRUE(pump_until([&] { return view.ready() && typing.ready(); }));
  view.set_chat(kBob);
  typing.set_chat(kBob);

  // The stored rows show as the chat opens.
  view.loadHistory(50);
  ASSERT_TRUE(pump_until([&] {
    return view.loadedMessageIndex("stored-1") >= 0 && view.loadedMessageIndex("stored-2") >= 0;
  }));

  // One row for the sent text, from its local echo to the peer's receipt.
  view.sendTextMessage("hello bob", {}, {}, false);
  ASSERT_TRUE(pump_until([&] {
    auto sent = rows_with(view, "hello bob");
    return sent.size() == 1 && sent[0].readReceipt >= 2 && sent[0].sendStatus == 0;
  })) << rows_with(view, "hello bob").size();
  EXPECT_TRUE(rows_with(view, "hello bob")[0].isOutgoing);

  // The peer's composing shows, then runs out.
  ASSERT_TRUE(pump_until([&] { return typing.typingParticipants().toList().size() == 1; }));
  ASSERT_TRUE(pump_until([&] { return typing.typingParticipants().toList().isEmpty(); }));

  // Its reply, then its out-of-band message naming a local file.
  view.sendTextMessage("go", {}, {}, false);
  // Two stanzas, whose rows the view may show in either order.
  ASSERT_TRUE(pump_until(
      [&] { return rows_with(view, "see").size() == 1 && rows_with(view, "re: go").size() == 1; }));
  EXPECT_EQ(rows_with(view, "hello bob").size(), 1u);
  EXPECT_EQ(rows_with(view, "go").size(), 1u);
  const MessageListItem oob = rows_with(view, "see")[0];
  EXPECT_FALSE(oob.mediaPath.startsWith("file:"));
  EXPECT_FALSE(oob.mediaPath.startsWith("/"));

  QSignalSpy downloads(&view, &TessarinChatView::mediaDownloadFinished);
  view.downloadMedia(oob.id, 4);
  ASSERT_TRUE(view.link<tessarin::gui::chat_view::messages::DownloadMediaRequested>());
  ASSERT_TRUE(pump_until([&] { return downloads.count() == 1; }));
  EXPECT_FALSE(downloads.at(0).at(0).toMap().value("success").toBool());
  EXPECT_FALSE(rows_with(view, "see")[0].mediaPath.startsWith("file:"));
}

}  // namespace chat_prosody_test
}  // namespace
}  // namespace tessarin_test::chatview
