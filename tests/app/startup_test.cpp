// The actor system's start on the GUI thread of an offscreen Qt application: a command sent
// through the bundle at once is handled after the start-up requeue of interrupted sends and
// after the setters, so the session answers it.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include <SQLiteCpp/Database.h>

#include "proto/data_dirs.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_app/actor.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_data/db/message_lookup.hpp"

namespace tessarin_test::app {
namespace {
namespace startup_test {

using tessarin_test::proto::query_text;
namespace messages = tessarin_app::commands::messages;

TEST(ActorSystemStart, ACommandSentAtOnceFollowsTheRequeueAndTheSetters) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "app_integration_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);

  tessarin_core::models::XmppMessage interrupted{
      .id = "interrupted-1",
      .chat_id = tessarin_core::models::ChatId::from_str("bob@localhost").value()};
  interrupted.is_outgoing = true;
  interrupted.send_status = tessarin_core::enums::SendStatus::Processing;
  interrupted.timestamp_unix = 1;
  interrupted.msg_type = tessarin_core::enums::MessageType::Text;
  rt::Arbiter loop("startup-test");
  auto inserting = tessarin_data::db::message::insert_message(proto::database(), "alice@localhost",
                                                              std::move(interrupted));
  ASSERT_TRUE(rt::test_support::block_on(loop.executor(), std::move(inserting)));

  auto actors = tessarin_app::actor::spawn_actor_system();
  auto asking = actors->command.send(messages::RequestAccounts{});
  auto accounts = rt::test_support::block_on(loop.executor(), std::move(asking));
  ASSERT_TRUE(accounts);
  // Answered by the session: without it the answer would be "XMPP actor unavailable".
  EXPECT_TRUE(accounts->success) << accounts->message;
  EXPECT_TRUE(rt::test_support::eventually([] {
    return query_text("SELECT send_status FROM messages WHERE uid = 'interrupted-1'") == "Queued";
  }));
}

}  // namespace startup_test
}  // namespace
}  // namespace tessarin_test::app
