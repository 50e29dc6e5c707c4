// QML models connected through the registry to a real actor system on an offscreen GUI thread:
// the connect, queries and events through the model actor, the log lines of its failure paths,
// a signal handler calling back into its own model, and the shutdown fan-out.

#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <memory>
#include <vector>

#include "bridge_env.hpp"
#include "tessarin/actor/active_model.hpp"
#include "tessarin_app/commands/messages/settings.hpp"

namespace tessarin_test::bridge {
namespace {
namespace model_actor_test {

using tessarin::actor::ConnectedModelActor;
using tessarin::actor::GuiQuery;
using tessarin::actor::SharedActors;
namespace messages = tessarin_app::commands::messages;
namespace events = tessarin_proto::events;

// A model whose history query is the command actor's settings snapshot: each answer appends one
// row.
class HistoryModel : public tessarin::actor::ConnectedModel {
  Q_OBJECT
  Q_PROPERTY(QObject* registry READ registry WRITE set_registry)
  Q_PROPERTY(bool ready READ ready WRITE set_ready NOTIFY readyChanged)

 public:
  void reinit(const SharedActors& actors, rt::Executor gui) override {
    actor_ = tessarin::actor::start_model_actor(this, std::move(gui));
    tessarin::actor::wire_actor_subscriptions(*actors, *actor_);
    take_command_actor(actors);
    set_ready(true);
  }
  std::string_view log_target() const override { return "tessarin::gui::history_test"; }

  Q_INVOKABLE void loadHistory() {
    if (actor_) actor_->do_send(GuiQuery<messages::RequestSettings>{});
  }
  void answered(std::type_identity<messages::RequestSettings>,
                tessarin_core::models::SettingsPayload) {
    rows.push_back(static_cast<int>(rows.size()));
    emit messagesLoaded(static_cast<int>(rows.size()));
  }
  void on_event(const events::AppEvent& event) { event_names.emplace_back(event.name()); }

  std::vector<int> rows;
  std::vector<std::string> event_names;

 signals:
  void readyChanged();
  void messagesLoaded(int count);

 protected:
  void emit_ready_changed() override { emit readyChanged(); }

 private:
  std::optional<rt::Addr<ConnectedModelActor<HistoryModel>>> actor_;
};

std::unique_ptr<HistoryModel> connected_model() {
  auto model = std::make_unique<HistoryModel>();
  model->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
  EXPECT_TRUE(pump_until([&] { return model->ready(); }));
  return model;
}

TEST(ModelActor, ConnectsAndReceivesEventsFromTheBus) {
  EXPECT_STREQ(ActorRegistry::staticMetaObject.className(), "ActorRegistry");
  auto model = connected_model();
  ASSERT_TRUE(model->command_actor());
  // The subscription is handled before the publication: both go to the bus in this order.
  actors()->event_bus.do_send(
      events::PublishEvent::from(events::NotificationsSuppressedChanged{.suppressed = true}));
  EXPECT_TRUE(pump_until([&] { return !model->event_names.empty(); }));
  EXPECT_EQ(model->event_names.front(), "NotificationsSuppressedChanged");
}

TEST(ModelActor, ASignalHandlerCallingBackIntoItsModelIsServed) {
  auto model = connected_model();
  std::vector<int> seen;
  QObject::connect(model.get(), &HistoryModel::messagesLoaded, [&](int count) {
    // The state is complete when the signal comes; the handler asks again, as a page's
    // onMessagesLoaded calling loadHistory does.
    seen.push_back(static_cast<int>(model->rows.size()));
    if (count < 3) model->loadHistory();
  });
  model->loadHistory();
  ASSERT_TRUE(pump_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(ModelActor, FailurePathsLogTheirLines) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string line;
  };
  std::vector<Case> cases{
      {"registry gone",
       [] {
         HistoryModel model;
         model.setProperty("registry", QVariant::fromValue<QObject*>(nullptr));
         EXPECT_FALSE(model.ready());
       },
       "WARN tessarin::gui::history_test Actor Registry no longer exists."},
      {"destroyed before its connect ran",
       [] {
         auto model = std::make_unique<HistoryModel>();
         model->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
         model.reset();
       },
       "WARN tessarin::gui::history_test Object destroyed before being initialized"},
      {"destroyed while a query is pending",
       [] {
         auto model = connected_model();
         model->loadHistory();
         model.reset();
       },
       "DEBUG tessarin::actor::active_model Model got dropped, stopping actor execution."},
  };
  for (auto& c : cases) {
    std::size_t before = log_count(c.line);
    c.run();
    EXPECT_TRUE(pump_until([&] { return log_count(c.line) == before + 1; })) << c.name;
  }
}

// Last: the actors stop here.
TEST(ModelActorShutdown, TheFanOutRunsOnceAndLaterQueriesAreNotAnswered) {
  auto model = connected_model();
  registry().finish_shutdown();
  EXPECT_TRUE(registry().shutting_down());
  EXPECT_TRUE(registry().awaiting_acks());
  registry().wait_for_shutdown();  // both acknowledgements, or dropped senders
  EXPECT_FALSE(registry().awaiting_acks());
  registry().finish_shutdown();
  EXPECT_FALSE(registry().awaiting_acks()) << "a second call posts nothing";
  registry().wait_for_shutdown();

  std::string line =
      "WARN tessarin::gui::history_test RequestSettings not answered: mailbox closed";
  model->loadHistory();
  EXPECT_TRUE(pump_until([&] { return log_count(line) == 1; }));
  EXPECT_TRUE(model->rows.empty());
  registry().close_database();
}

}  // namespace model_actor_test
}  // namespace
}  // namespace tessarin_test::bridge

#include "model_actor_test.moc"
