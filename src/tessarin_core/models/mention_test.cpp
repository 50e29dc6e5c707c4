/*
 * Checks how mention elements are read, from XML text to the finished record. Most cases go
 * through read(), which wraps attributes and children in one element, and compare targets with
 * those built by person(). The last test parses a whole message to check which children are
 * collected.
 */
#include "tessarin_core/models/mention.hpp"

#include <gtest/gtest.h>

#include "xmpp/element.hpp"

namespace {

using namespace tessarin_core::models;

// The namespace is declared on the outer element, so children written without their own xmlns
// inherit it and count as alert markers.
std::optional<ExplicitMention> read(std::string_view attrs, std::string_view children = "") {
  auto xml = std::string("<mention xmlns='urn:xmpp:mentions:0' ") + std::string(attrs) + ">" +
             std::string(children) + "</mention>";
  auto element = xmpp::Element::parse(xml);
  EXPECT_TRUE(element.has_value()) << xml;
  return read_mention(*element);
}

// A given `jid` must be parsable, as the result is dereferenced at once; pass {} for a part the
// person lacks.
MentionTarget::Individual person(std::optional<std::string> jid,
                                 std::optional<std::string> occupant) {
  return {jid ? std::optional(*xmpp::Jid::parse(*jid)) : std::nullopt, occupant};
}

TEST(MentionElement, GroupTargets) {
  EXPECT_EQ(read("mentions='xmpp:room@conf.example#moderators'"),
            (ExplicitMention{.target = {MentionGroup::Moderators}}));
  EXPECT_EQ(read("mentions='a#b#none'")->target, MentionTarget{MentionGroup::NoneAff});
  // A bad fragment ignores the element, even with a valid jid.
  EXPECT_EQ(read("mentions='#Moderators' jid='a@b'"), std::nullopt);
  // Without a "#" there is no fragment, so even a known group word is refused.
  EXPECT_EQ(read("mentions='moderators' jid='a@b'"), std::nullopt);
}

TEST(MentionElement, IndividualTargets) {
  // Parsing lowercases the node and domain, so A@B/r equals a@b/r.
  EXPECT_EQ(read("jid='A@B/r' occupantid='o1'")->target, MentionTarget{person("a@b/r", "o1")});
  EXPECT_EQ(read("jid='a@@b'"), std::nullopt);
  // The malformed JID is dropped and the occupant id alone carries the target.
  EXPECT_EQ(read("jid='a@@b' occupantid='o1'")->target, MentionTarget{person({}, "o1")});
  EXPECT_EQ(read("occupantid=''"), std::nullopt);
  EXPECT_EQ(read(""), std::nullopt);
}

TEST(MentionElement, NotifyAndOffsets) {
  EXPECT_EQ(read("jid='a@b'", "<active/><noping/>")->notify, MentionNotify::Suppressed);
  EXPECT_EQ(read("jid='a@b'", "<active/>")->notify, MentionNotify::Active);
  // The child's own xmlns replaces the inherited one, so this `noping` has no effect.
  EXPECT_EQ(read("jid='a@b'", "<noping xmlns='other'/>")->notify, MentionNotify::Normal);

  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value and one more is refused. "+-1" loses its plus sign and
  // fails on the minus.
  const Case cases[] = {{"+7", 7u},
                        {"0", 0u},
                        {"4294967295", 4294967295u},
                        {"-1", std::nullopt},
                        {"4294967296", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"1x", std::nullopt},
                        {" 1", std::nullopt},
                        {"+-1", std::nullopt}};
  for (const auto& c : cases) {
    auto mention = read(std::string("jid='a@b' begin='") + c.text + "' end='" + c.text + "'");
    // A refused offset must not cost the mention itself, so the record is required in every row.
    ASSERT_TRUE(mention.has_value()) << c.text;
    EXPECT_EQ(mention->begin, c.value) << c.text;
    EXPECT_EQ(mention->end, c.value) << c.text;
  }
}

TEST(MentionElement, MessageCollectsItsMentionsInOrder) {
  auto message = xmpp::Element::parse(
      "<message xmlns='jabber:client'>"
      "<mention xmlns='urn:xmpp:mentions:0' mentions='#channel'/>"
      "<mention xmlns='other' jid='x@y'/>"
      "<mention xmlns='urn:xmpp:mentions:0'/>"
      "<mention xmlns='urn:xmpp:mentions:0' jid='x@y'/>"
      "</message>");
  ASSERT_TRUE(message.has_value());
  auto mentions = read_mentions(*message);
  // Of four children, the second has a foreign namespace and the third names nobody, which leaves
  // two. The size is asserted first because the lines below index the vector.
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0].target, MentionTarget{MentionGroup::Channel});
  EXPECT_EQ(mentions[1].target, MentionTarget{person("x@y", {})});
}

}  // namespace
