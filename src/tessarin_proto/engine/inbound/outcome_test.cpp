/*
 * Tests how InboundOutcome collects the effects of a stanza and how two outcomes merge. Outcomes
 * are built from events or by filling fields directly, then joined with append, and the tests
 * check list order, the handling of optional roster fields and the result of empty. The last two
 * tests cover small conversions: a read marker into its borrowed form, and a stored message into
 * an attachment reference.
 */
#include "tessarin_proto/engine/inbound/outcome.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/engine/inbound/test_support.hpp"
#include "tessarin_proto/events.hpp"

namespace tessarin_proto::engine::inbound {
namespace {
namespace outcome_test {

using tessarin_data::db::roster::RosterItem;
using test_support::events_of;

// Builds an outcome whose roster holds exactly one item. Passing nullopt as the version gives a
// roster without a version, the combination the merge test needs.
InboundOutcome with_roster(std::string jid, std::optional<std::string> version) {
  InboundOutcome outcome;
  outcome.roster_replace = std::vector<RosterItem>{{.jid = std::move(jid)}};
  outcome.roster_version = std::move(version);
  return outcome;
}

TEST(InboundOutcomeTest, AppendKeepsArrivalOrderInEveryList) {
  auto first = InboundOutcome::from_event(events::AppEvent{events::SubscriptionApproved{"a@x"}});
  first.presence_probes = {"p1@x"};
  first.receipts = {{"m1"}};
  auto second = InboundOutcome::from_event(events::AppEvent{events::SubscriptionRevoked{"b@x"}});
  second.presence_probes = {"p2@x", "p3@x"};
  second.channel_avatar_updates = {tessarin_core::channel::ChannelAddress::make("c@x", "")};

  // The appended outcome is moved from here, so the checks below read only the merged one. Its two
  // probes must follow the one already present, giving p1, p2, p3.
  first.append(std::move(second));

  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(events_of<events::SubscriptionApproved>(first).at(0).jid, "a@x");
  EXPECT_EQ(events_of<events::SubscriptionRevoked>(first).at(0).jid, "b@x");
  EXPECT_EQ(first.events[0].tag(), 89u);
  EXPECT_EQ(first.presence_probes, (std::vector<std::string>{"p1@x", "p2@x", "p3@x"}));
  EXPECT_EQ(first.receipts, (std::vector<ReceiptRef>{{"m1"}}));
  EXPECT_EQ(first.channel_avatar_updates.size(), 1u);
}

TEST(InboundOutcomeTest, AppendTakesTheLaterRosterAndVersionWhenPresent) {
  auto kept = with_roster("a@x", "v1");
  // Appending an outcome with neither field set must leave both the roster and the version alone.
  kept.append(InboundOutcome());
  ASSERT_TRUE(kept.roster_replace.has_value());
  EXPECT_EQ(kept.roster_replace->at(0).jid, "a@x");
  EXPECT_EQ(kept.roster_version, "v1");

  auto replaced = with_roster("b@x", "v1");
  // The roster and its version merge independently. The later roster a@x replaces b@x, while the
  // missing later version leaves v1 in place.
  replaced.append(with_roster("a@x", std::nullopt));
  EXPECT_EQ(replaced.roster_replace->at(0).jid, "a@x");
  EXPECT_EQ(replaced.roster_version, "v1");
}

TEST(InboundOutcomeTest, FreshAndEventlessOutcomesAreEmpty) {
  EXPECT_TRUE(InboundOutcome().empty());
  EXPECT_TRUE(InboundOutcome().empty());
  InboundOutcome probed;
  probed.presence_probes.push_back("a@x");
  // A single probe is enough to make an outcome non-empty although it holds no event, and so is a
  // roster without a version.
  EXPECT_FALSE(probed.empty());
  EXPECT_FALSE(with_roster("a@x", std::nullopt).empty());
}

TEST(InboundOutcomeTest, ReadMarkerConversionBorrowsTextsAndCopiesTheReader) {
  ReadMarkerRef anonymous{std::nullopt, tessarin_core::enums::ReadReceipt::Read, "c@x", "m1"};
  auto marker = anonymous.to_read_marker();
  EXPECT_FALSE(marker.reader.has_value());
  EXPECT_EQ(marker.receipt, tessarin_core::enums::ReadReceipt::Read);
  // Comparing the data pointers proves that the marker views the string held by the reference
  // instead of copying it, so the reference must outlive the marker.
  EXPECT_EQ(marker.chat_id.data(), anonymous.chat_id.data());
  EXPECT_EQ(marker.marker_id, "m1");

  ReadMarkerRef occupant{Reader::occupant("nick", ""), tessarin_core::enums::ReadReceipt::Delivered,
                         "room@muc.x", "s1"};
  auto converted = occupant.to_read_marker();
  ASSERT_TRUE(converted.reader.has_value());
  const auto& reader = std::get<Reader::Occupant>(converted.reader->value);
  EXPECT_EQ(reader.nick, "nick");
  EXPECT_FALSE(reader.occupant_id.has_value());
}

TEST(InboundOutcomeTest, AttachmentOfAStoredMessage) {
  tessarin_core::models::XmppMessage message{
      .id = "m2", .chat_id = tessarin_core::models::ChatId::from_str("a@x.org").value()};
  message.text = "late text";
  // The stored message keeps its own id m2, and the id passed as second argument, m1, is placed
  // beside it. The chat and the text come from the message.
  auto ref = MessageAttachmentRef::for_message(message, "m1");
  EXPECT_EQ(ref, (MessageAttachmentRef{"a@x.org", "m2", "m1", "late text"}));
}

}  // namespace outcome_test
}  // namespace
}  // namespace tessarin_proto::engine::inbound
