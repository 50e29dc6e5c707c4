/*
 * Checks the parts of the models that compute something: sender names, place labels, protocol
 * words, permission levels and whether a mention addresses the account. The message tests start
 * from from(), which builds a minimal record with a fixed chat id, and then change single fields
 * to move from one rule to the next.
 */
#include "tessarin_core/models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tessarin_core::models;
using tessarin_core::enums::from_protocol;

// An empty `sender` gives a message without sender id; other text must be accepted by
// MessageSender, as the result is dereferenced.
XmppMessage from(std::string sender, std::string kind = "chat") {
  return XmppMessage{
      .chat_id = *ChatId::from_str("room@conf.example"),
      .sender_id = sender.empty() ? std::nullopt : std::optional(*MessageSender::from_str(sender)),
      .kind = std::move(kind),
  };
}

TEST(XmppMessage, DisplaySenderName) {
  auto m = from("room@conf.example/Nick", "groupchat");
  m.real_sender_name = "  Real Name\t";
  m.sender_name = "Sender";
  EXPECT_EQ(m.display_sender_name(), "Real Name");
  // The bytes C2 A0 are a no-break space in UTF-8. It is trimmed too, so this name counts as blank
  // and the next one is used.
  m.real_sender_name = " \xC2\xA0";
  EXPECT_EQ(m.display_sender_name(), "Sender");
  m.sender_name = "  ";
  EXPECT_EQ(m.display_sender_name(), "Nick");
  m.kind = "chat";
  EXPECT_EQ(m.display_sender_name(), "room");
  // Nothing stands before the domain, so a "chat" message has no node to show.
  EXPECT_EQ(from("conf.example/Nick").display_sender_name(), "");
  // Text that is no address is shown as it is, with its outer spaces kept.
  EXPECT_EQ(from(" raw text ").display_sender_name(), " raw text ");
  EXPECT_EQ(from("bob@example.com").display_sender_name(), "bob");
  EXPECT_EQ(from("").display_sender_name(), "");
}

TEST(XmppMessage, SenderStrAndMentionData) {
  EXPECT_EQ(from("").sender_str(), "");
  EXPECT_EQ(from("Bob@Example.com").sender_str(), "bob@example.com");

  auto m = from("bob@example.com");
  m.explicit_mentions = {ExplicitMention{.target = {MentionGroup::Owner}}};
  m.reference_jids = {*xmpp::Jid::parse("a@b")};
  auto copy = m;
  EXPECT_EQ(copy, m);
  auto data = MentionData::from(m);
  EXPECT_EQ(data.explicit_mentions, m.explicit_mentions);
  EXPECT_EQ(data.reference_jids, m.reference_jids);
  EXPECT_EQ(MentionData{}, (MentionData{{}, {}}));
}

TEST(GeoLocation, PlaceLabel) {
  struct Case {
    const char* locality;
    const char* region;
    const char* country;
    const char* label;
  };
  // Parts are trimmed before they are compared, so "Paris " and "Paris" merge into one; "paris"
  // and "Paris" differ in case and both stay.
  const Case cases[] = {
      {"Paris ", "Paris", "France", "Paris, France"},
      {"", "   ", "France", "France"},
      {"", "", "", ""},
      {"paris", "Paris", "", "paris, Paris"},
      {"A", "B", "C", "A, B, C"},
  };
  for (const auto& c : cases) {
    // `label` is filled in to show that place_label() does not draw on it.
    GeoLocation g{
        .label = "ignored", .locality = c.locality, .region = c.region, .country = c.country};
    EXPECT_EQ(g.place_label(), c.label);
  }
}

TEST(Mentions, GroupWordsAndLevels) {
  EXPECT_EQ(from_protocol<MentionGroup>("Moderators"), std::nullopt);
  EXPECT_EQ(from_protocol<MentionGroup>("none"), MentionGroup::NoneAff);
  EXPECT_EQ(from_protocol<MentionGroup>("hats"), MentionGroup::Hats);
  EXPECT_EQ(from_protocol<MentionGroup>(""), std::nullopt);
  // Unlike MentionGroup, PermLevel has a fallback, so an unknown word gives Nobody, the strictest
  // level, and not an empty result.
  EXPECT_EQ(from_protocol<PermLevel>("Moderators"), PermLevel::Nobody);
  EXPECT_EQ(from_protocol<PermLevel>("moderators"), PermLevel::Moderators);
  EXPECT_EQ(from_protocol<PermLevel>("participants"), PermLevel::Participants);
  EXPECT_EQ(from_protocol<PermLevel>(""), PermLevel::Nobody);

  EXPECT_TRUE(role_satisfies(PermLevel::Participants, "moderator"));
  EXPECT_TRUE(role_satisfies(PermLevel::Participants, "participant"));
  EXPECT_FALSE(role_satisfies(PermLevel::Participants, "visitor"));
  EXPECT_FALSE(role_satisfies(PermLevel::Moderators, "participant"));
  EXPECT_TRUE(role_satisfies(PermLevel::Moderators, "moderator"));
  EXPECT_FALSE(role_satisfies(PermLevel::Nobody, "moderator"));
  EXPECT_FALSE(role_satisfies(PermLevel::Moderators, "Moderator"));
}

TEST(Mentions, AddressesSelf) {
  auto group = [](MentionGroup g) { return ExplicitMention{.target = {g}}; };
  EXPECT_TRUE(mention_addresses_self(group(MentionGroup::Space), "", "", "", {}));
  EXPECT_TRUE(mention_addresses_self(group(MentionGroup::Visitors), "", "visitor", "", {}));
  EXPECT_FALSE(mention_addresses_self(group(MentionGroup::Visitors), "", "participant", "", {}));
  EXPECT_TRUE(mention_addresses_self(group(MentionGroup::NoneAff), "", "", "none", {}));
  // Affiliations are compared for equality, not by rank: an owner is not addressed by a mention of
  // admins.
  EXPECT_FALSE(mention_addresses_self(group(MentionGroup::Admin), "", "moderator", "owner", {}));
  // Runs through 16 pairs of role and affiliation, since a mention of hats matches none of them.
  for (auto role : {"moderator", "participant", "visitor", ""}) {
    for (auto affiliation : {"owner", "admin", "member", "none"}) {
      EXPECT_FALSE(
          mention_addresses_self(group(MentionGroup::Hats), "me@x", role, affiliation, "o"));
    }
  }

  auto person = [](std::optional<std::string> jid, std::optional<std::string> occupant) {
    std::optional<xmpp::Jid> parsed;
    if (jid) parsed = *xmpp::Jid::parse(*jid);
    return ExplicitMention{.target = {MentionTarget::Individual{parsed, occupant}}};
  };
  // An empty own JID switches the JID comparison off.
  EXPECT_FALSE(mention_addresses_self(person("me@x", std::nullopt), "", "", "", {}));
  EXPECT_TRUE(mention_addresses_self(person("me@x", std::nullopt), "me@x", "", "", {}));
  // The comparison covers the full text, so a mention with a resource does not match the bare JID.
  EXPECT_FALSE(mention_addresses_self(person("me@x/r", std::nullopt), "me@x", "", "", {}));
  EXPECT_TRUE(mention_addresses_self(person(std::nullopt, "occ"), "", "", "", "occ"));
  EXPECT_FALSE(mention_addresses_self(person(std::nullopt, "occ"), "me@x", "", "", {}));
  // The occupant ids differ, yet the matching JID is enough.
  EXPECT_TRUE(mention_addresses_self(person("me@x", "other"), "me@x", "", "", "occ"));
}

}  // namespace
