/*
 * Checks parsing, normalisation, limits, conversion and comparison of addresses through their
 * public functions. Most tests walk a table of inputs and compare the normalised text and the
 * parts cut from it. One test feeds the same parts through the ASCII shortcut and through the
 * stringprep path and demands the same outcome, so a change to either path alone shows up there.
 * The length tests tell the limit on prepared bytes from the larger one on bytes given.
 */
#include "xmpp/jid.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using xmpp::BareJid;
using xmpp::FullJid;
using xmpp::Jid;

// One accepted input and what it must become. An empty node or resource stands for an absent part,
// which the loop also checks through has_node and is_full.
struct Valid {
  std::string input;
  std::string text;
  std::string node;
  std::string domain;
  std::string resource;
};

TEST(Jid, ParsesAndNormalises) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: without the split, the "b" and "c" of "bc" would become part of the escape.
  const Valid cases[] = {
      {"user@example.com", "user@example.com", "user", "example.com", ""},
      {"User@Example.COM/Res", "user@example.com/Res", "user", "example.com", "Res"},
      {"example.com", "example.com", "", "example.com", ""},
      {"example.com/res", "example.com/res", "", "example.com", "res"},
      // Only the first slash separates the resource, which may hold "/" and "@".
      {"a@b/c/d@e", "a@b/c/d@e", "a", "b", "c/d@e"},
      // A final dot is stripped from the domain.
      {"a@example.com.", "a@example.com", "a", "example.com", ""},
      {"127.0.0.1", "127.0.0.1", "", "127.0.0.1", ""},
      {"a@[0:0::1]/r", "a@[::1]/r", "a", "[::1]", "r"},
      {"\xC3\x84"
       "bc@B\xC3\xBC"
       "cher.Example",
       "\xC3\xA4"
       "bc@b\xC3\xBC"
       "cher.example",
       "\xC3\xA4"
       "bc",
       "b\xC3\xBC"
       "cher.example",
       ""},
      // Case folding may lengthen the node: sharp s becomes "ss".
      {"Stra\xC3\x9F"
       "e@x",
       "strasse@x", "strasse", "x", ""},
      // Resources keep case and spaces; code points newer than stringprep's tables are allowed.
      {"room@conf.x/Nick Name \xF0\x9F\x98\x80", "room@conf.x/Nick Name \xF0\x9F\x98\x80", "room",
       "conf.x", "Nick Name \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto jid = Jid::parse(c.input);
    // The streamed message is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(jid.has_value()) << jid.error().to_string();
    EXPECT_EQ(jid->str(), c.text);
    EXPECT_EQ(jid->node(), c.node);
    EXPECT_EQ(jid->domain(), c.domain);
    EXPECT_EQ(jid->resource(), c.resource);
    EXPECT_EQ(jid->has_node(), !c.node.empty());
    EXPECT_EQ(jid->is_full(), !c.resource.empty());
    // The normalised form parses to itself.
    auto again = Jid::parse(jid->str());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *jid);
  }
}

TEST(Jid, RejectsMalformedInput) {
  const std::string cases[] = {
      "",
      "@",
      "@@",
      "a@@b",
      "a@b@c",
      "@example.com",
      "user@",
      "user@/res",
      "user@example.com/",
      "/res",
      "a b@c",
      "a\"b@c",
      "a&b@c",
      "a'b@c",
      "a:b@c",
      "a<b@c",
      "a>b@c",
      "a@b c",
      "a@b..c",
      "a@b_c",
      "a@.",
      "a@example.com..",
      "a@[::1",
      "a@[zz]",
      "a@" + std::string(64, 'l') + ".com",
      std::string("a\0b@c", 5),
      "\xFF@c",
      "a@c/\xC0\xAF",
      // Soft hyphen maps to nothing: the prepared node is empty.
      "\xC2\xAD@c",
      // Right-to-left and left-to-right letters in one resource.
      "a@c/\xD7\x90x",
      // Control character in the resource.
      "a@c/x\x07",
  };
  for (const auto& input : cases) {
    // PrintToString escapes control characters and invalid bytes, which several of these inputs
    // contain.
    SCOPED_TRACE(testing::PrintToString(input));
    auto jid = Jid::parse(input);
    EXPECT_FALSE(jid.has_value()) << jid->str();
  }
}

TEST(Jid, EnforcesPartLengthLimits) {
  const std::string max(1023, 'a');
  const std::string over(1024, 'a');
  // Grows by 63 bytes a round and stops at 17 rounds, 1071 bytes; the closing "x" makes 1072 and
  // keeps the text from ending in a dot. Each label stays within 63 bytes, so only the total
  // length is out of range.
  std::string long_domain;
  while (long_domain.size() < 1024) long_domain += std::string(62, 'd') + ".";
  long_domain += "x";

  // The limit holds for each part, not for the address: this one is 2049 bytes long and valid.
  EXPECT_TRUE(Jid::parse(max + "@x/" + max).has_value());
  EXPECT_FALSE(Jid::parse(over + "@x").has_value());
  EXPECT_FALSE(Jid::parse("a@x/" + over).has_value());
  EXPECT_FALSE(Jid::parse("a@" + long_domain).has_value());
  // The limit applies to the prepared form: 600 sharp s become 1200 bytes.
  std::string sharp_s;
  for (int i = 0; i < 600; ++i) sharp_s += "\xC3\x9F";
  // The 1200 bytes given are below the 4092 accepted for preparation, so it is the prepared size
  // that refuses this node.
  EXPECT_FALSE(Jid::parse(sharp_s + "@x").has_value());
}

// Text already in normal form (ASCII that no profile maps or prohibits) skips the normaliser.
// Whatever a part holds, the same part behind a soft hyphen, which every profile maps to
// nothing (so the normaliser runs), must give the same JID or fail as well.
TEST(Jid, TextInNormalFormParsesAsTheNormaliserHasIt) {
  // Each string is tried as node, domain and resource, and may be valid in one place only: "Nick
  // Name" is a resource but neither a node nor a domain. The runs of 1023 and 1024 bytes lie on
  // either side of the part limit, those of 63 and 64 on either side of the label limit.
  std::vector<std::string> parts = {
      std::string(1023, 'a'),
      std::string(1024, 'a'),
      std::string(63, 'd') + ".x",
      std::string(64, 'd') + ".x",
      "-a.x",
      "a-.x",
      "a.-x",
      "a..x",
      "a.x.",
      "xn--a.x",
      "a.b-c.d",
      "0.0",
      "a_b.x",
      "a b",
      " a",
      "a ",
      "contact12@example.org",
      "Nick Name",
  };
  for (int c = 1; c < 0x80; ++c) {
    const std::string ch(1, static_cast<char>(c));
    // The position matters as well as the character: a hyphen is accepted inside a label, as in
    // "a-z", but not at its start or end. "@" and "/" move the split between parts, and do so in
    // both texts of a pair.
    for (const std::string& part : {ch, "a" + ch + "z", ch + "z", "a" + ch}) parts.push_back(part);
  }
  const std::string soft_hyphen = "\xC2\xAD";
  int normal_form = 0;
  for (const std::string& part : parts) {
    SCOPED_TRACE(testing::PrintToString(part));
    const std::pair<std::string, std::string> texts[] = {
        {part + "@example.org/r", soft_hyphen + part + "@example.org/r"},
        {"a@" + part + "/r", "a@" + soft_hyphen + part + "/r"},
        {"a@example.org/" + part, "a@example.org/" + soft_hyphen + part},
    };
    for (const auto& [text, normalised] : texts) {
      auto fast = Jid::parse(text);
      auto slow = Jid::parse(normalised);
      // Both paths must also agree on refusal; a pair that is refused has no parts to compare.
      ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
      if (!fast) continue;
      // Counts the texts that came back unchanged. The check after the loop fails if too few do,
      // as the comparison would then say little about the shortcut.
      normal_form += fast->str() == text;
      EXPECT_EQ(fast->str(), slow->str());
      EXPECT_EQ(fast->node(), slow->node());
      EXPECT_EQ(fast->domain(), slow->domain());
      EXPECT_EQ(fast->resource(), slow->resource());
    }
  }
  // Most of the cases are in normal form already.
  EXPECT_GT(normal_form, 600);
}

TEST(Jid, RefusesPartsFarBeyondTheLimitBeforePreparingThem) {
  // A soft hyphen (U+00AD, two bytes) maps to nothing.
  auto soft_hyphens = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "\xC2\xAD";
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    // The expected text, or nothing when the input must be refused.
    std::optional<std::string> parsed;
  };
  // The limit on a given part is 4092 bytes. The first node has 4001 and is prepared down to "a".
  // The last two have 2045 and 2046 soft hyphens plus one letter, so 4091 bytes, which pass, and
  // 4093, which do not.
  const Case cases[] = {
      {"node that prepares to one byte", soft_hyphens(2000) + "a@x.org", "a@x.org"},
      {"node of a megabyte that would prepare to one byte", soft_hyphens(500'000) + "a@x.org",
       std::nullopt},
      {"resource of a megabyte", "a@x.org/" + soft_hyphens(500'000) + "r", std::nullopt},
      {"domain of a megabyte", "a@" + soft_hyphens(500'000) + "x.org", std::nullopt},
      {"node of the most bytes taken", soft_hyphens(Jid::kMaxPartInputBytes / 2 - 1) + "a@x.org",
       "a@x.org"},
      {"node of one byte more", soft_hyphens(Jid::kMaxPartInputBytes / 2) + "a@x.org",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto jid = Jid::parse(c.text);
    // Turning the result into an optional lets one comparison cover both the text and the refusal.
    EXPECT_EQ(jid ? std::optional(jid->str()) : std::nullopt, c.parsed) << c.name;
  }
  auto refused = Jid::parse(soft_hyphens(500'000) + "a@x.org");
  ASSERT_FALSE(refused.has_value());
  // The message names the limit of 1023 bytes even though the larger input limit stopped this
  // node, because both checks use the same wording.
  EXPECT_EQ(refused.error().to_string(), "JID node is longer than 1023 bytes");
}

TEST(Jid, BareAndFullParses) {
  EXPECT_TRUE(BareJid::parse("a@b").has_value());
  EXPECT_TRUE(BareJid::parse("b").has_value());
  EXPECT_FALSE(BareJid::parse("a@b/r").has_value());
  EXPECT_FALSE(BareJid::parse("a@@b").has_value());

  auto full = FullJid::parse("A@B/r");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->str(), "a@b/r");
  EXPECT_FALSE(FullJid::parse("a@b").has_value());
  // This fails while parsing, on the slash with nothing after it. The line before parses as a JID
  // and fails only for want of a resource.
  EXPECT_FALSE(FullJid::parse("a@b/").has_value());
}

TEST(Jid, ConvertsBetweenBareAndFull) {
  auto jid = Jid::parse("Room@Conf.X/Nick");
  ASSERT_TRUE(jid.has_value());
  BareJid bare = jid->to_bare();
  EXPECT_EQ(bare.str(), "room@conf.x");
  EXPECT_EQ(bare.node(), "room");
  EXPECT_EQ(bare.domain(), "conf.x");
  EXPECT_TRUE(bare.jid().is_bare());

  auto full = jid->to_full();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->resource(), "Nick");
  EXPECT_EQ(full->to_bare(), bare);
  EXPECT_FALSE(bare.jid().to_full().has_value());

  auto other = bare.with_resource("Other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->str(), "room@conf.x/Other");
  // with_resource has to refuse this itself, since from_parts takes an empty resource to mean
  // none.
  EXPECT_FALSE(bare.with_resource("").has_value());
  EXPECT_FALSE(bare.with_resource("x\x07").has_value());

  // Without a node there is no "@" to skip, so the domain starts at the first byte and the bare
  // form is the domain alone.
  auto domain_only = Jid::parse("conf.x/r");
  ASSERT_TRUE(domain_only.has_value());
  EXPECT_EQ(domain_only->to_bare().str(), "conf.x");
  EXPECT_FALSE(domain_only->to_bare().has_node());
}

TEST(Jid, FromPartsPreparesEachPart) {
  auto jid = Jid::from_parts("User", "Example.com", "Res");
  ASSERT_TRUE(jid.has_value());
  EXPECT_EQ(jid->str(), "user@example.com/Res");
  auto bare = BareJid::from_parts("", "example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->str(), "example.com");
  // from_parts does not look for separators, so one inside a part must be refused: nodeprep
  // prohibits "@" in a node, and "/" cannot occur in a host name. Otherwise the text would parse
  // back into different parts.
  EXPECT_FALSE(Jid::from_parts("a@b", "c").has_value());
  // Unlike the node and the resource, the domain is required, so empty is an error here.
  EXPECT_FALSE(Jid::from_parts("a", "").has_value());
  EXPECT_FALSE(Jid::from_parts("a", "b/c").has_value());
}

TEST(Jid, ComparesAndHashesByNormalisedText) {
  auto a = Jid::parse("User@Example.com/R");
  auto b = Jid::parse("user@example.com./R");
  auto c = Jid::parse("user@example.com/r");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Resources keep their case and comparison is by byte, so "R" (0x52) sorts before "r" (0x72).
  EXPECT_LT(*a, *c);
  EXPECT_FALSE(*c < *a);

  std::unordered_set<Jid> set{*a, *b, *c};
  // The first two addresses differ only in letter case and a final dot, both gone after
  // normalisation, so the set keeps one of them.
  EXPECT_EQ(set.size(), 2u);
  std::unordered_set<BareJid> bares{a->to_bare(), c->to_bare()};
  // The resource was the only difference left, and the bare forms drop it.
  EXPECT_EQ(bares.size(), 1u);
  // A bare JID is usable wherever any JID is.
  BareJid bare = a->to_bare();
  // The conversion returns a reference to the Jid held inside, so as_jid is valid only as long as
  // bare is.
  const Jid& as_jid = bare;
  EXPECT_EQ(as_jid.str(), "user@example.com");
}

}  // namespace
