/*
 * Tests the local message id, the accessors of the outgoing content and the parsing of mention
 * tokens. Small builders make a content with a caption and a fallback text, a fresh one on every
 * call, so a test can alter one and compare it with another. Contents are compared as whole
 * values, so a field changed by accident fails the test too.
 */
#include "tessarin_core/controller.hpp"

#include <gtest/gtest.h>

namespace {
namespace controller_test {

using tessarin_core::controller::LocalMessageId;

TEST(LocalMessageId, RefusesOnlyTheEmptyText) {
  auto empty = LocalMessageId::from_string("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "local message id must not be empty");
  auto space = LocalMessageId::from_string(" ");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->str(), " ");
}

TEST(LocalMessageId, FromUniqueUsesThePrefix) {
  auto a = LocalMessageId::from_unique("local");
  auto b = LocalMessageId::from_unique("local");
  // The hyphen after the prefix comes from time::unique_id, not from the caller.
  EXPECT_TRUE(a.str().starts_with("local-"));
  EXPECT_NE(a, b);
}

}  // namespace controller_test

namespace {

using namespace tessarin_core::controller;
using tessarin_core::enums::MessageType;
using tessarin_core::models::GeoLocation;
using tessarin_core::models::LiveLocationMeta;
using tessarin_core::models::MentionGroup;
using Content = OutgoingMessageContent;

Content location() {
  return {Content::Location{
      .latitude = 1.5, .longitude = -2, .label = "L", .caption = "C", .text = "geo:1.5,-2"}};
}

// Sets accuracy but no label, the reverse of location(), so the two together cover both fields set
// and left out.
Content live() {
  return {Content::LiveLocation{.latitude = 3,
                                .longitude = 4,
                                .accuracy = 5.0,
                                .expires_at = 1700000600,
                                .caption = "C",
                                .text = "fallback",
                                .session_id = "live-1"}};
}

Content roster() {
  return {Content::RosterShare{
      .jid = *xmpp::BareJid::parse("f@x"), .name = "F", .caption = "C", .text = "body"}};
}

TEST(OutgoingMessageContent, TextLocationAndLiveLocation) {
  // The inner braces fill the CaptionedFile base; the type is given because the base defaults to
  // Unknown.
  Content image{Content::Image{{MessageType::Image, "/tmp/a.jpg", "caption"}}};
  EXPECT_EQ(image.text(), "");
  EXPECT_EQ(location().text(), "geo:1.5,-2");
  EXPECT_EQ(roster().text(), "body");
  EXPECT_EQ(Content{Content::Text{.text = "hi"}}.text(), "hi");

  EXPECT_EQ(location().location(), (GeoLocation{.latitude = 1.5, .longitude = -2, .label = "L"}));
  EXPECT_EQ(live().location(), (GeoLocation{.latitude = 3, .longitude = 4, .accuracy = 5.0}));
  EXPECT_EQ(image.location(), std::nullopt);
  EXPECT_EQ(live().live_location(), (LiveLocationMeta{"live-1", 1700000600, false}));
  EXPECT_EQ(location().live_location(), std::nullopt);
}

TEST(OutgoingMessageContent, CaptionStripped) {
  auto stripped = location().caption_stripped();
  auto expected = location();
  std::get<Content::Location>(expected.value).caption.clear();
  EXPECT_EQ(stripped, expected);

  Content document{Content::Document{{MessageType::Document, "/tmp/d.pdf", "c"}}};
  EXPECT_EQ(document.caption_stripped(),
            (Content{Content::Document{{MessageType::Document, "/tmp/d.pdf", ""}}}));
  // Both hold the caption "C", so equality shows that it was kept.
  EXPECT_EQ(roster().caption_stripped(), roster());
  EXPECT_EQ(live().caption_stripped(), live());
}

TEST(MentionSpec, ParseToken) {
  // The parsed JID equals its lower-case form, and the display runs from after the first space to
  // the end, its own space included.
  auto individual = MentionSpec::parse_token("jid:Alice@Example.com Alice A.");
  ASSERT_TRUE(individual.has_value());
  EXPECT_EQ(*individual, (MentionSpec{MentionSpec::Individual{
                             *xmpp::BareJid::parse("alice@example.com"), "Alice A."}}));
  // A space with nothing after it is enough: the display is then empty.
  EXPECT_EQ(MentionSpec::parse_token("jid:a@b "),
            (MentionSpec{MentionSpec::Individual{*xmpp::BareJid::parse("a@b"), ""}}));
  EXPECT_EQ(MentionSpec::parse_token("jid:a@b"), std::nullopt);
  // The part before the space has a resource, so it is no bare JID.
  EXPECT_EQ(MentionSpec::parse_token("jid:a@b/r Name"), std::nullopt);
  EXPECT_EQ(MentionSpec::parse_token("jid:"), std::nullopt);
  // Without the colon, or with a capital J, the prefix does not match and the whole token becomes
  // Text.
  EXPECT_EQ(MentionSpec::parse_token("jid"), (MentionSpec{MentionSpec::Text{"jid"}}));
  EXPECT_EQ(MentionSpec::parse_token("Jid:a@b x"), (MentionSpec{MentionSpec::Text{"Jid:a@b x"}}));
  EXPECT_EQ(MentionSpec::parse_token(""), (MentionSpec{MentionSpec::Text{""}}));
  EXPECT_EQ(MentionSpec::parse_token("group:"), std::nullopt);
  EXPECT_EQ(MentionSpec::parse_token("group:moderators"), (MentionSpec{MentionGroup::Moderators}));
  // Group words match exactly, including their case.
  EXPECT_EQ(MentionSpec::parse_token("group:Moderators"), std::nullopt);
}

}  // namespace
}  // namespace
