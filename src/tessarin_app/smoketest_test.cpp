/*
 * Checks the text of the event lines against a table of events and expected strings, without a
 * session or a bus.
 */
#include "tessarin_app/smoketest.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/models/chat.hpp"
#include "tessarin_proto/events.hpp"

namespace {
namespace smoketest_test {

using tessarin_app::smoketest::event_line;
namespace events = tessarin_proto::events;

TEST(SmokeEventLines, NameTheEventsTheReportFollows) {
  tessarin_core::models::XmppMessage message{
      .id = "m1", .chat_id = tessarin_core::models::ChatId::from_str("bob@x").value()};
  tessarin_core::models::XmppChat chat{
      .id = tessarin_core::models::ChatId::from_str("room@conf.x").value()};
  struct Row {
    events::AppEvent event;
    std::string line;
  };
  // The first seven rows cover the kinds that event_line formats itself, such as a chat id in
  // parentheses or a count of 0 for an empty list. The last has no branch of its own and checks
  // the fallback to the bare event name. A changed format must be changed here as well.
  Row rows[] = {
      {events::ConnectionChanged{.connected = true, .jid = "alice@x"},
       "ConnectionChanged { connected: true, jid: alice@x }"},
      {events::ProfileReady{.resumed = false}, "ProfileReady { resumed: false }"},
      {events::MessageReceived{.message = message}, "MessageReceived(bob@x)"},
      {events::ChatUpdated{.chat = chat}, "ChatUpdated(room@conf.x)"},
      {events::SyncStarted{.sync_type = events::SyncType::MucJoin}, "SyncStarted(MucJoin)"},
      {events::SyncFinished{.sync_type = events::SyncType::PushTakeover},
       "SyncFinished(PushTakeover)"},
      {events::ChatListReset{}, "ChatListReset(0 chats)"},
      {events::ResumedFromSuspend{}, "ResumedFromSuspend"},
  };
  for (const auto& row : rows) EXPECT_EQ(event_line(row.event), row.line);
}

}  // namespace smoketest_test
}  // namespace
