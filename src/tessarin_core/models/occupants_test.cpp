/*
 * Checks the nick index and the comparisons of RoomOccupants against one small room. Both tests
 * start from the same fixture; the comparison test edits copies of it and holds them against the
 * untouched one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tessarin_core/models.hpp"

namespace {

namespace models = tessarin_core::models;

xmpp::BareJid bare(std::string_view text) {
  // The parse result is dereferenced unchecked, so the text must be a valid bare JID.
  return *xmpp::BareJid::parse(text);
}

models::RoomOccupants snapshot() {
  models::RoomOccupants room;
  // The comparison test edits these entries by index (0, 1 and 3), so their order must stay.
  room.occupants = {
      {.nick = "Alice", .bare_jid = bare("alice@example.org"), .present = true},
      {.nick = "ÉMILE", .bare_jid = bare("emile@example.org"), .present = true},
      {.nick = "bob", .present = true},                                            // no real JID
      {.nick = "carol", .bare_jid = bare("carol@example.org"), .present = false},  // absent
  };
  room.identities = {{.occupant_id = "o1", .nicks = {"Alice"}}};
  return room;
}

TEST(RoomOccupants, PresentRealJidsByLowerCasedNick) {
  const auto room = snapshot();
  const auto by_nick = room.present_real_jids_by_nick();
  ASSERT_EQ(by_nick.size(), 2u);
  EXPECT_EQ(by_nick.at("alice")->bare_jid, bare("alice@example.org"));
  // É lies outside ASCII, so this key comes from the full case mapping.
  EXPECT_EQ(by_nick.at("émile")->nick, "ÉMILE");
}

TEST(RoomOccupants, Comparisons) {
  const auto before = snapshot();
  EXPECT_TRUE(before.changed_nicks(before).empty());
  EXPECT_FALSE(before.classification_changed(before));

  auto after = before;
  after.occupants[0].present = false;                       // Alice leaves
  after.occupants[1].bare_jid = bare("other@example.org");  // ÉMILE is someone else now
  after.occupants[3].present = true;                        // carol comes
  auto changed = after.changed_nicks(before);
  // Unsorted, the result is carol, émile, alice: new or changed nicks first, then those gone.
  std::ranges::sort(changed);
  EXPECT_EQ(changed, (std::vector<std::string>{"alice", "carol", "émile"}));
  EXPECT_TRUE(after.classification_changed(before));

  auto renamed = before;
  // The occupants stay equal here, so the identities alone must bring about the change.
  renamed.identities[0].nicks.push_back("Alicia");
  EXPECT_TRUE(renamed.classification_changed(before));
  auto reordered = before;
  std::swap(reordered.occupants[0], reordered.occupants[1]);  // same set of JIDs
  EXPECT_FALSE(reordered.classification_changed(before));
}

}  // namespace
