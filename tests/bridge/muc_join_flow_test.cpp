// The group join and creation flow against a stand-in command layer and the real event bus:
// local refusals, joins followed through their events, a disconnect failing what waits, and
// the creation and invitation events.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariant>

#include <memory>
#include <string>

#include "command_stand_in.hpp"
#include "tessarin/gui/muc_join_flow.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_test::bridge {
namespace {
namespace muc_join_flow_test {

using tessarin::gui::TessarinMucJoinFlow;
namespace events = tessarin_proto::events;

void publish_join_event(events::AppEvent event) {
  actors()->event_bus.do_send(events::PublishEventQueued::from(std::move(event)));
}

// The tests compare the whole map, so a missing or additional key fails as surely as a wrong
// value.
QVariantMap map_of(const QString& chat, const QString& name, const QString& message) {
  return {{"chatId", chat}, {"name", name}, {"message", message}};
}

// The registry goes in through the property system, and the flow is usable once ready() holds. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value. Callers
// declare the world first, so the flow is destroyed before the registry it was given.
std::unique_ptr<TessarinMucJoinFlow> connected_flow(StandInWorld& world) {
  auto flow = std::make_unique<TessarinMucJoinFlow>();
  flow->setProperty("registry", QVariant::fromValue<QObject*>(world.registry.get()));
  EXPECT_TRUE(pump_until([&] { return flow->ready(); }));
  return flow;
}

TEST(MucJoinFlow, RefusesLocally) {
  TessarinMucJoinFlow unconnected;
  QSignalSpy join_failed(&unconnected, &TessarinMucJoinFlow::mucJoinFailed);
  unconnected.joinMuc("room@conference.example.org", "Room", "me");
  // Nothing is pumped before this check, so the refusal has to be emitted before joinMuc returns.
  ASSERT_EQ(join_failed.count(), 1);
  EXPECT_EQ(join_failed.at(0).at(0).toMap(),
            map_of("room@conference.example.org", "Room", "command actor unavailable"));

  StandInWorld world;
  auto flow = connected_flow(world);
  QSignalSpy failed(flow.get(), &TessarinMucJoinFlow::mucJoinFailed);
  QSignalSpy create_failed(flow.get(), &TessarinMucJoinFlow::groupCreateFailed);
  QSignalSpy invite_failed(flow.get(), &TessarinMucJoinFlow::groupInviteFailed);
  flow->joinMuc("", "Nameless", "me");
  EXPECT_EQ(failed.at(0).at(0).toMap(), map_of("", "Nameless", "invalid room address"));
  // Both name and service are blank here, yet the name is what gets reported, so it is checked
  // first. The next call passes that check with " Team ", which comes back trimmed, and then fails
  // on the blank service.
  flow->createGroup("  ", "", " ");
  flow->createGroup(" Team ", "a@example.org", "  ");
  EXPECT_EQ(create_failed.at(0).at(0).toMap(), map_of("", "", "group name is required"));
  EXPECT_EQ(create_failed.at(1).at(0).toMap(),
            map_of("", "Team", "conference service is required"));
  flow->inviteToGroup("not a room", "a@example.org");
  // The room is as bad as in the call before, but the message is about the invitees: a list
  // holding just spaces and line breaks counts as empty, and that is tested ahead of the address.
  flow->inviteToGroup("not a room", " \r\n\n ");
  EXPECT_EQ(invite_failed.at(0).at(0).toMap(), map_of("not a room", "", "invalid room address"));
  EXPECT_EQ(invite_failed.at(1).at(0).toMap(),
            map_of("not a room", "", "no one selected to invite"));

  QSignalSpy preview(flow.get(), &TessarinMucJoinFlow::mucPreviewLoaded);
  QSignalSpy services(flow.get(), &TessarinMucJoinFlow::createGroupServicesLoaded);
  // The bad address is asked for first, so an answer to it would take index 0, where the valid
  // room is expected below.
  flow->previewMuc("bad jid@@");
  flow->previewMuc("room@conference.example.org");
  flow->loadCreateGroupServices();
  ASSERT_TRUE(pump_until([&] { return preview.count() == 1 && services.count() == 1; }));
  EXPECT_EQ(preview.at(0).at(0).toMap().value("chatId").toString(), "room@conference.example.org");
  EXPECT_EQ(services.at(0).at(0).toMap().value("services").toList().size(), 1);
}

TEST(MucJoinFlow, FollowsJoinsThroughTheirEvents) {
  StandInWorld world;
  auto flow = connected_flow(world);
  QSignalSpy nick(flow.get(), &TessarinMucJoinFlow::defaultNickChanged);
  publish_join_event(events::ConnectionChanged{.connected = true, .jid = "alice@example.org"});
  ASSERT_TRUE(pump_until([&] { return nick.count() == 1; }));
  EXPECT_EQ(flow->defaultNick(), "alice");

  QSignalSpy begin(flow.get(), &TessarinMucJoinFlow::mucJoinBegin);
  QSignalSpy joined(flow.get(), &TessarinMucJoinFlow::mucJoined);
  QSignalSpy failed(flow.get(), &TessarinMucJoinFlow::mucJoinFailed);
  // Typed with capitals: the events name the normalised room and still find it.
  flow->joinMuc("Room@Conference.Example.org", "First", "me");
  // A second join to the same room replaces the waiting entry instead of adding one. Three calls
  // therefore leave two pending joins, and the later signals carry the name "Second".
  flow->joinMuc("Room@Conference.Example.org", "Second", "me");
  flow->joinMuc("other@conference.example.org", "Other", "");
  EXPECT_EQ(flow->pending_joins().size(), 2u);
  // No join waits for this room, so the event must pass without a signal; begin.count() stays at 1
  // for the two begin events.
  publish_join_event(events::MucJoinBegin{.chat_id = "nobody@conference.example.org"});
  publish_join_event(events::MucJoinBegin{.chat_id = "room@conference.example.org"});
  // A room reported as not connected neither completes nor fails its join: the connected event
  // that follows still finds the entry and gives the single joined signal.
  publish_join_event(
      events::MucConnectionChanged{.chat_id = "room@conference.example.org", .connected = false});
  publish_join_event(
      events::MucConnectionChanged{.chat_id = "room@conference.example.org", .connected = true});
  publish_join_event(
      events::MucJoinFailed{.chat_id = "other@conference.example.org", .message = "not allowed"});
  // The failure was published last, so once it shows, the events before it have been handled and
  // their counts can be checked without more waiting.
  ASSERT_TRUE(pump_until([&] { return failed.count() == 1; }));
  ASSERT_EQ(begin.count(), 1);
  EXPECT_EQ(begin.at(0).at(0).toMap(), map_of("room@conference.example.org", "Second", ""));
  ASSERT_EQ(joined.count(), 1);
  EXPECT_EQ(joined.at(0).at(0).toMap(), map_of("room@conference.example.org", "Second", ""));
  EXPECT_EQ(failed.at(0).at(0).toMap(),
            map_of("other@conference.example.org", "Other", "not allowed"));
  EXPECT_TRUE(flow->pending_joins().empty());

  // The replaced join had already sent its command, so three commands arrive although two joins
  // were pending.
  ASSERT_TRUE(pump_until([&] { return world.answers->commands_seen().size() == 3; }));
  EXPECT_EQ(world.answers->commands_seen()[0], "JoinMucRequested room@conference.example.org me");

  // A disconnect fails the three joins still waiting.
  flow->joinMuc("a@conference.example.org", "A", "");
  flow->joinMuc("b@conference.example.org", "B", "");
  // An address with an occupant part is still accepted as a join and waits like the others.
  flow->joinMuc("c@conference.example.org/occupant", "C", "");
  publish_join_event(events::ConnectionChanged{.connected = false});
  // The spy still holds the "not allowed" failure from before, so three new ones make four, and
  // the loop below starts at index 1.
  ASSERT_TRUE(pump_until([&] { return failed.count() == 4; }));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(failed.at(i).at(0).toMap().value("message").toString(),
              "Disconnected before channel joined");
  }
  EXPECT_TRUE(flow->pending_joins().empty());
}

TEST(MucJoinFlow, TracksOneCreationAndPassesInvitations) {
  StandInWorld world;
  auto flow = connected_flow(world);
  flow->write_default_nick("me");
  // The invitee text is split at line breaks, blank lines are dropped and each address is trimmed,
  // which leaves two addresses in the expected command.
  flow->createGroup(" Team ", "a@example.org\r\n\n  b@example.org ", " conference.example.org ");
  ASSERT_TRUE(pump_until([&] { return world.answers->commands_seen().size() == 1; }));
  EXPECT_EQ(world.answers->commands_seen()[0],
            "CreateGroupRequested Team me conference.example.org a@example.org b@example.org");

  QSignalSpy created(flow.get(), &TessarinMucJoinFlow::groupCreated);
  QSignalSpy create_failed(flow.get(), &TessarinMucJoinFlow::groupCreateFailed);
  QSignalSpy invited(flow.get(), &TessarinMucJoinFlow::groupInvited);
  publish_join_event(
      events::GroupCreateBegin{.chat_id = "team@conference.example.org", .name = "Team"});
  // This failure names a room other than the one being created and must not be reported. The
  // success for the same other room is passed on, and neither ends the tracking of team, whose own
  // failure is still reported.
  publish_join_event(
      events::GroupCreateFailed{.chat_id = "else@conference.example.org", .message = "x"});
  publish_join_event(
      events::GroupCreated{.chat_id = "else@conference.example.org", .name = "Else"});
  publish_join_event(
      events::GroupCreateFailed{.chat_id = "team@conference.example.org", .message = "gone"});
  // With no chat_id there is no room to match, and the failure is still reported, with an empty
  // chatId.
  publish_join_event(events::GroupCreateFailed{.message = "no room yet"});
  publish_join_event(events::GroupInvited{.chat_id = "team@conference.example.org"});
  ASSERT_TRUE(pump_until([&] { return invited.count() == 1; }));
  EXPECT_EQ(created.count(), 1);
  // Three failures were published, and the one for the other room is the one left out.
  ASSERT_EQ(create_failed.count(), 2);
  EXPECT_EQ(create_failed.at(0).at(0).toMap(), map_of("team@conference.example.org", "", "gone"));
  EXPECT_EQ(create_failed.at(1).at(0).toMap(), map_of("", "", "no room yet"));
  EXPECT_EQ(invited.at(0).at(0).toMap(), map_of("team@conference.example.org", "", ""));
}

}  // namespace muc_join_flow_test
}  // namespace
}  // namespace tessarin_test::bridge
