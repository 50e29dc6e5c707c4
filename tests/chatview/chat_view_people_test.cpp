// The people of the open chat on a real actor system: mention candidates merged from the
// command layer's answer, from shown room messages and from history pages; the room's occupants
// and known addresses; and which rows each change renders again.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <string>
#include <vector>

#include "connected_view.hpp"

namespace tessarin_test::chatview {
namespace {
namespace chat_view_people_test {

using tessarin_test::bridge::pump_until;
namespace events = tessarin_proto::events;
namespace models = tessarin_core::models;

constexpr const char* kRoom = "room@muc.example.org";

models::MentionCandidate candidate(std::string label, std::string token, std::string kind,
                                   std::int32_t rank = 0, std::string avatar = "") {
  return {.label = std::move(label),
          .token = std::move(token),
          .kind = std::move(kind),
          .avatar = std::move(avatar),
          .group_rank = rank};
}

// "label/token/avatar" of each candidate the view shows, in its order.
std::vector<std::string> shown_candidates(const TessarinChatView& view) {
  std::vector<std::string> out;
  for (const QVariant& entry : view.mentionCandidates().toList()) {
    const QVariantMap map = entry.toMap();
    out.push_back((map.value("label").toString() + "/" + map.value("token").toString() + "/" +
                   map.value("avatar").toString())
                      .toStdString());
  }
  return out;
}

// A room message from an occupant.
models::XmppMessage room_message(std::string id, std::int64_t ts, const std::string& nick,
                                 std::string text) {
  models::XmppMessage m = message_of(kRoom, std::move(id), ts);
  m.kind = "groupchat";
  m.sender_id = *models::MessageSender::from_str(std::string(kRoom) + "/" + nick);
  m.text = std::move(text);
  return m;
}

// Counts the rows that the list reports changed, by row.
struct ChangedRows {
  explicit ChangedRows(TessarinChatView& view) {
    QObject::connect(&view.list(), &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                       for (int row = from.row(); row <= to.row(); ++row) rows.push_back(row);
                     });
  }
  std::vector<int> rows;
};

TEST(ChatViewMentions, CandidatesMergeByTokenAndSortByRankThenLabel) {
  ConnectedView c;
  c.view->set_chat(kRoom);
  models::OccupantMentionIdentity renamed{.occupant_id = "occ-1", .nicks = {"OldNick", "Newer"}};
  c.stand_in.state->occupants = {.identities = {renamed},
                                 .room = xmpp::BareJid::parse(kRoom).value()};
  QSignalSpy occupants(c.view.get(), &TessarinChatView::roomOccupantsChanged);
  c.view->loadRoomOccupants();
  ASSERT_TRUE(pump_until([&] { return occupants.count() == 1; }));

  c.stand_in.state->candidates = {
      candidate("b", "t1", "occupant"), candidate("A", "t2", "occupant", 1),
      candidate(" B ", "t3", "occupant"), candidate("a", "t4", "occupant"),
      // The same token as "b" but for case and white space: merged, label kept,
      // its avatar filled in.
      candidate("other", " T1\t", "contact", 0, "file:///b.png"),
      // An old nick of an occupant becomes the current one.
      candidate("oldnick", "oldnick", "occupant", 2),
      // Skipped: nothing left after trimming.
      candidate(" ", "x", "contact"), candidate("y", "\n", "contact")};
  QSignalSpy changed(c.view.get(), &TessarinChatView::mentionCandidatesChanged);
  c.view->loadMentionCandidates(true, "Room");
  ASSERT_TRUE(pump_until([&] { return changed.count() == 1; }));
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestMentionCandidates"),
            std::vector<std::string>{"RequestMentionCandidates room@muc.example.org Room group"});
  // Rank first, then the lower-cased label; b and B keep their arrival order.
  EXPECT_EQ(
      shown_candidates(*c.view),
      (std::vector<std::string>{"a/t4/", "b/t1/file:///b.png", "B/t3/", "A/t2/", "Newer/Newer/"}));
  EXPECT_EQ(c.view->mentionCandidates().toList().front().toMap(), (QVariantMap{{"label", "a"},
                                                                               {"token", "t4"},
                                                                               {"kind", "occupant"},
                                                                               {"avatar", ""},
                                                                               {"subtitle", ""},
                                                                               {"alias", ""},
                                                                               {"groupRank", 0}}));

  // The same answer again changes nothing: no signal.
  c.view->loadMentionCandidates(true, "Room");
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestMentionCandidates").size() == 2; }));
  c.settle();
  EXPECT_EQ(changed.count(), 1);

  // An answer for another chat is dropped.
  c.stand_in.state->candidates_chat = "other@muc.example.org";
  c.stand_in.state->candidates = {candidate("zed", "zed", "occupant")};
  c.view->loadMentionCandidates(true, "Room");
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestMentionCandidates").size() == 3; }));
  c.settle();
  EXPECT_EQ(changed.count(), 1);
}

TEST(ChatViewMentions, ShownRoomMessagesOfferTheirSendersAndRenderTheirMentionsAgain) {
  ConnectedView c;
  c.view->set_chat(kRoom);
  publish(events::MessageReceived{.message = room_message("m1", 100, "bob", "hi Carol, hi Dave")});
  publish(events::MessageReceived{.message = room_message("m2", 110, "bob", "nothing here")});
  c.settle();
  ASSERT_EQ(c.ids(), (std::vector<std::string>{"m2", "m1"}));
  const QVariant before = c.view->list().rows()[1].formattedBlocks;
  EXPECT_EQ(shown_candidates(*c.view), std::vector<std::string>{"bob/bob/"});

  ChangedRows changed(*c.view);
  // Carol speaks: her nick is now a candidate, and only the row that names her is rendered
  // again.
  publish(events::MessageReceived{.message = room_message("m3", 120, "Carol", "hello")});
  c.settle();
  EXPECT_EQ(shown_candidates(*c.view), (std::vector<std::string>{"bob/bob/", "Carol/Carol/"}));
  ASSERT_EQ(c.ids(), (std::vector<std::string>{"m3", "m2", "m1"}));
  EXPECT_EQ(changed.rows, std::vector<int>{1});
  EXPECT_NE(c.view->list().rows()[2].formattedBlocks, before);

  // A history page brings its stored nicks and its senders at once.
  publish(events::MessageHistoryReceived{.messages = {room_message("h1", 50, "erin", "old")},
                                         .mention_nicks = {"Dave"}});
  c.settle();
  EXPECT_EQ(shown_candidates(*c.view),
            (std::vector<std::string>{"bob/bob/", "Carol/Carol/", "Dave/Dave/", "erin/erin/"}));

  // One-to-one messages offer nobody.
  EXPECT_TRUE(
      tessarin::gui::chat_view::store_mention_candidates(message_of(kRoom, "x", 1)).empty());
  models::XmppMessage named = room_message("y", 1, "carol", "");
  named.sender_name = " Carol C ";
  EXPECT_EQ(tessarin::gui::chat_view::store_mention_candidates(named),
            (std::vector<std::string>{"Carol C", "carol"}));
}

TEST(ChatViewMentions, OccupantsOfTheOpenRoomAndTheirAddresses) {
  ConnectedView c;
  c.view->set_chat(kRoom);
  models::RoomOccupantView carol{.nick = "carol",
                                 .status = "Participant",
                                 .group_label = "Participants",
                                 .group_rank = 2,
                                 .bare_jid = xmpp::BareJid::parse("carol@example.org").value(),
                                 .present = true};
  models::RoomOccupantView gone{.nick = "gone", .status = "Not currently in room"};
  c.stand_in.state->occupants = {.occupants = {carol, gone},
                                 .room = xmpp::BareJid::parse(kRoom).value()};
  publish(events::MessageReceived{
      .message = room_message("m1", 100, "bob", "ask carol@example.org or dave@example.org")});
  c.settle();
  ChangedRows changed(*c.view);
  QSignalSpy occupants(c.view.get(), &TessarinChatView::roomOccupantsChanged);

  // Another room's change asks nothing; the open room's asks for the list again.
  publish(events::MucOccupantsChanged{.chat_id = "other@muc.example.org"});
  publish(events::MucOccupantsChanged{.chat_id = kRoom});
  ASSERT_TRUE(pump_until([&] { return occupants.count() == 1; }));
  EXPECT_EQ(c.stand_in.state->lines_starting("RequestRoomOccupants"),
            std::vector<std::string>{"RequestRoomOccupants room@muc.example.org"});
  const QVariantList list = c.view->roomOccupants().toList();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toMap(), (QVariantMap{{"nick", "carol"},
                                          {"status", "Participant"},
                                          {"groupLabel", "Participants"},
                                          {"avatar", ""},
                                          {"bareJid", "carol@example.org"},
                                          {"groupRank", 2},
                                          {"present", true}}));
  EXPECT_EQ(list[1].toMap().value("bareJid"), "");
  const auto rerendered = changed.rows.size();

  // The same list again: signalled, nothing rendered again.
  c.view->loadRoomOccupants();
  ASSERT_TRUE(pump_until([&] { return occupants.count() == 2; }));
  EXPECT_EQ(changed.rows.size(), rerendered);

  // carol became known through the occupants: only a new address renders the row again.
  c.stand_in.state->known = {.jids = {"carol@example.org"}};
  c.view->loadKnownJids();
  EXPECT_TRUE(
      pump_until([&] { return c.stand_in.state->lines_starting("RequestKnownJids").size() == 2; }));
  c.settle();
  EXPECT_EQ(changed.rows.size(), rerendered);
  c.stand_in.state->known = {.jids = {"dave@example.org"}};
  c.view->loadKnownJids();
  EXPECT_TRUE(pump_until([&] { return changed.rows.size() == rerendered + 1; }));

  // An answer for the room left behind changes nothing.
  c.stand_in.state->occupants.occupants = {gone};
  c.view->loadRoomOccupants();
  c.view->set_chat("next@muc.example.org");
  EXPECT_TRUE(pump_until(
      [&] { return c.stand_in.state->lines_starting("RequestRoomOccupants").size() == 3; }));
  c.settle();
  EXPECT_EQ(c.view->roomOccupants(), QVariant(QVariantList()));
}

}  // namespace chat_view_people_test
}  // namespace
}  // namespace tessarin_test::chatview
