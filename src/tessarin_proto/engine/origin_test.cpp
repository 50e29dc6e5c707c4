/*
 * Checks the origin rules together with their exact error texts, because those texts name the
 * refused sender. Carbon cases run stanza XML through validate_carbon_sender; the JID helper and
 * the room check are called directly. An absent error in the table means the message must be
 * accepted.
 */
#include "tessarin_proto/engine/origin.hpp"

#include <gtest/gtest.h>

#include "tessarin_proto/engine/inbound/test_support.hpp"

namespace tessarin_proto::engine::origin {
namespace {
namespace origin_test {

using inbound::test_support::stanza;

// The text must be a valid JID, since value() is taken without a check.
std::optional<xmpp::Jid> jid(std::string_view text) {
  return xmpp::Jid::parse(text).value();
}

TEST(OriginTest, CarbonSender) {
  const char* kSentCarbon = "<sent xmlns='urn:xmpp:carbons:2'/>";
  struct Case {
    const char* name;
    std::string message;
    std::string own;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no from", std::string("<message>") + kSentCarbon + "</message>", "me@x.org", std::nullopt},
      {"own bare with resource",
       std::string("<message from='me@x.org/phone'>") + kSentCarbon + "</message>", "me@x.org",
       std::nullopt},
      {"case differs", std::string("<message from='me@x.org/phone'>") + kSentCarbon + "</message>",
       "Me@x.org", "carbon from me@x.org/phone is not our own bare JID Me@x.org"},
      {"empty own jid", std::string("<message from='me@x.org'>") + kSentCarbon + "</message>", "",
       "carbon from me@x.org is not our own bare JID "},
      {"stranger", std::string("<message from='eve@y.org/r'>") + kSentCarbon + "</message>",
       "me@x.org", "carbon from eve@y.org/r is not our own bare JID me@x.org"},
      {"received wrapper from stranger",
       "<message from='eve@y.org'><received xmlns='urn:xmpp:carbons:2'/></message>", "me@x.org",
       "carbon from eve@y.org is not our own bare JID me@x.org"},
      {"stranger without wrapper", "<message from='eve@y.org/r'><body>hi</body></message>",
       "me@x.org", std::nullopt},
      {"wrapper name in another namespace",
       "<message from='eve@y.org/r'><sent xmlns='urn:xmpp:carbons:1'/></message>", "me@x.org",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_carbon_sender(stanza(c.message), c.own);
    if (c.error) {
      // An assertion, not an expectation, since error() may be read only on a failed result.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().to_string(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(OriginTest, OwnBareAndRoomAuthority) {
  EXPECT_TRUE(is_own_bare(std::nullopt, "me@x.org"));
  EXPECT_TRUE(is_own_bare(jid("me@x.org/a"), "me@x.org"));
  EXPECT_FALSE(is_own_bare(jid("me@x.org"), ""));
  // The own address is a prefix of this one, so a prefix comparison would wrongly accept it.
  EXPECT_FALSE(is_own_bare(jid("me@x.org.evil/a"), "me@x.org"));

  EXPECT_TRUE(validate_room_authority(jid("room@muc.x.org")).has_value());
  auto occupant = validate_room_authority(jid("room@muc.x.org/nick"));
  ASSERT_FALSE(occupant.has_value());
  EXPECT_EQ(occupant.error().to_string(),
            "room@muc.x.org/nick is an occupant JID, not the room itself");
  // An absent sender counts as the own account in is_own_bare but not as a room here.
  auto absent = validate_room_authority(std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().to_string(), "<none> is an occupant JID, not the room itself");
}

}  // namespace origin_test
}  // namespace
}  // namespace tessarin_proto::engine::origin
