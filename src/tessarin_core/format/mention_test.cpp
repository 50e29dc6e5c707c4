/*
 * Tests pill classification, the choice of a nick, the pill markup and nick highlighting through
 * the functions of format.hpp. The helpers at the top build JIDs and mentions from plain text, and
 * each test that needs a room sets up its own. The last test feeds very long tokens to
 * nick_ranges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_core/format.hpp"

namespace {

namespace format = tessarin_core::format;
namespace models = tessarin_core::models;
using format::MentionPill;
using format::PillClass;

// The text must parse as a bare JID, since the result is dereferenced unchecked; the same holds
// for jid below with any JID.
xmpp::BareJid bare(std::string_view text) {
  return *xmpp::BareJid::parse(text);
}
xmpp::Jid jid(std::string_view text) {
  return *xmpp::Jid::parse(text);
}

// What is left out stays unset, so a mention can carry a JID alone, an occupant id alone, or
// either with a range.
models::ExplicitMention person(std::optional<std::string> jid_text,
                               std::optional<std::string> occupant_id = std::nullopt,
                               std::optional<std::uint32_t> begin = std::nullopt,
                               std::optional<std::uint32_t> end = std::nullopt) {
  models::MentionTarget::Individual target;
  if (jid_text) target.jid = jid(*jid_text);
  target.occupant_id = std::move(occupant_id);
  return {.target = {target}, .begin = begin, .end = end};
}

TEST(MentionPills, Classification) {
  models::RoomOccupants occupants;
  occupants.room = bare("chat@rooms.example");
  // Carol is listed but not present, so knowing her real JID does not make her pill InRoom.
  occupants.occupants = {
      {.nick = "Alice", .bare_jid = bare("alice@example.org"), .present = true},
      {.nick = "Carol", .bare_jid = bare("carol@example.org"), .present = false},
  };
  // The body contains neither "Caro" nor "Carol", so the last nick, "Carol", labels her pill.
  // "David" does stand in the body and becomes both the label and the resource of the room
  // address.
  occupants.identities = {
      {.occupant_id = "id-carol",
       .nicks = {"Caro", "Carol"},
       .real_jid = bare("carol@example.org")},
      {.occupant_id = "id-dave", .nicks = {"dave", "David"}},
  };
  const std::string body = "hey @Alice and David";
  const std::vector<models::ExplicitMention> explicit_mentions = {
      {.target = {models::MentionGroup::Admin}},
      person("alice@example.org", std::nullopt, 5, 10),   // range "Alice", present: purple
      person(std::nullopt, "id-carol"),                   // identity's real JID, absent: cyan
      person(std::nullopt, "id-dave"),                    // no real JID: occupant JID, purple
      person("romeo@montague.lit/phone"),                 // label from the resource
      person(std::nullopt, "unknown"),                    // nothing to show: no pill
      person("alice@example.org", std::nullopt, 30, 40),  // range past the body: label by JID
  };
  // Alice is present and would be skipped even if not seen; Carol is absent, so only the record of
  // seen JIDs keeps her from a second pill.
  const std::vector<xmpp::Jid> mentioned = {
      jid("alice@example.org"),  // seen already
      jid("erin@example.org"),   // label from the local part
      jid("carol@example.org"),  // seen already
  };
  const auto pills = format::classify_mention_pills(body, explicit_mentions, mentioned, occupants);
  const std::vector<MentionPill> expected = {
      {std::nullopt, "admins", std::nullopt, PillClass::GroupMention},
      {std::pair{5u, 10u}, "Alice", jid("alice@example.org"), PillClass::InRoom},
      {std::nullopt, "Carol", jid("carol@example.org"), PillClass::NotInRoom},
      {std::nullopt, "David", jid("chat@rooms.example/David"), PillClass::InRoom},
      {std::nullopt, "phone", jid("romeo@montague.lit/phone"), PillClass::NotInRoom},
      {std::nullopt, "alice", jid("alice@example.org"), PillClass::InRoom},
      {std::nullopt, "erin", jid("erin@example.org"), PillClass::NotInRoom},
  };
  // Compares the whole list, so order counts: explicit mentions as given, then erin from the
  // listed JIDs.
  EXPECT_EQ(pills, expected);
}

TEST(MentionPills, IdentityNick) {
  EXPECT_EQ(format::identity_nick("hi Caro", {"Carol", "Caro"}), "Caro");
  EXPECT_EQ(format::identity_nick("hi Carol", {"Caro", "Carol"}), "Carol");
  // Neither nick is in the body, so the last one is returned.
  EXPECT_EQ(format::identity_nick("nobody", {"a1", "b2"}), "b2");
  EXPECT_EQ(format::identity_nick("x", {}), std::nullopt);
}

TEST(MentionPills, Markup) {
  // The resource holds each of the four characters that pill_html rewrites in a link.
  const auto romeo = jid("romeo@montague.lit/a(b)&\"c");
  EXPECT_EQ(format::pill_html("<b>", PillClass::NotInRoom, nullptr),
            "<font color=\"#00b3c6\"><b>@&lt;b&gt;</b></font>");
  EXPECT_EQ(format::pill_html("r", PillClass::GroupMention, &romeo),
            "<a href=\"xmpp:romeo@montague.lit/a%28b%29&amp;%22c\"><font color=\"#c9820a\"><b>@r"
            "</b></font></a>");
}

TEST(NickHighlighter, Nicks) {
  models::RoomOccupants occupants;
  occupants.room = bare("chat@rooms.example");
  occupants.occupants = {{.nick = "ALICE", .bare_jid = bare("alice@example.org"), .present = true}};
  // Only "Alice" and "Bob" remain: the second "alice" repeats the first, the empty nick is dropped
  // and "b" is too short.
  const format::NickHighlighter highlighter({" Alice ", "alice", "", "b", "Bob"}, occupants);
  EXPECT_TRUE(highlighter.contains_valid_nick("hi Alice"));
  EXPECT_TRUE(highlighter.contains_valid_nick("Bob\u2019s"));
  // Each word fails for its own reason: "alice" differs in case, "b" was dropped, "@Alice" has an
  // "@" before it, and "Bobby" goes on past "Bob".
  EXPECT_FALSE(highlighter.contains_valid_nick("hi alice b @Alice Bobby"));
  ASSERT_NE(highlighter.jid_for("Alice"), nullptr);
  EXPECT_EQ(highlighter.jid_for("Alice")->str(), "alice@example.org");
  // Bob is not among the occupants, so his JID is the room address, with the nick as given to the
  // highlighter and not as asked for here.
  EXPECT_EQ(highlighter.jid_for("BOB")->str(), "chat@rooms.example/Bob");
  EXPECT_EQ(highlighter.jid_for("b"), nullptr);
  EXPECT_FALSE(format::NickHighlighter({"x", " "}, occupants).has_pattern());
  EXPECT_FALSE(format::NickHighlighter().contains_valid_nick("anything"));
}

TEST(NickRanges, StayLinear) {
  // One token of many nicks, and a token of many closing brackets: each token is read once.
  std::string word;
  // Every "bob" here has a letter directly before or after it, so none stands at a word boundary
  // on both sides.
  for (int i = 0; i < 20000; ++i) word += "bob";
  EXPECT_TRUE(format::nick_ranges(word, "bob").empty());
  std::string brackets = "bob" + std::string(100000, ')');
  // A closing bracket ends the word, so the nick at the start counts once. The assertions check
  // results only; a search that reread the token would show as a slow run.
  EXPECT_EQ(format::nick_ranges(brackets, "bob").size(), 1u);
}

}  // namespace
