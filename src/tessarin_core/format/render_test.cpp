/*
 * Checks the message renderer by comparing its output, byte for byte, with the expected HTML. Each
 * case goes through one helper that sets up the same small room, nick list and known address, then
 * renders a body, so the cases differ only in text and in explicit mentions. The tables cover how
 * a body splits into blocks, then links and nick pills inside a single block; a last test passes
 * mention ranges by hand. No state is shared between tests, since the fixtures are built anew on
 * each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_core/format.hpp"

namespace {

namespace format = tessarin_core::format;
namespace models = tessarin_core::models;
using format::Block;
using format::BlockKind;

constexpr std::string_view kPre =
    "<pre style=\"background-color: rgba(127,127,127,0.15); font-family: monospace;\">";
constexpr std::string_view kCode =
    "<code style=\"background-color: rgba(127,127,127,0.22); font-family: monospace;\">";
// Ends with the "@" that starts a pill's label, so labels are passed without one. The two elements
// opened here are closed by pill().
constexpr std::string_view kPurple = "<font color=\"#8a56c2\"><b>@";

// The parse result is dereferenced unchecked, so the text must be a valid bare address.
xmpp::BareJid bare(std::string_view text) {
  return *xmpp::BareJid::parse(text);
}

// A room with Alice present (real JID known) and Bob present without one.
models::RoomOccupants room() {
  models::RoomOccupants occupants;
  occupants.room = bare("chat@rooms.example");
  occupants.occupants = {
      {.nick = "Alice", .bare_jid = bare("alice@example.org"), .present = true},
      {.nick = "Bob", .present = true},
  };
  return occupants;
}

// Both arguments go in unescaped, so they must hold no characters that HTML would escape.
std::string pill(std::string_view jid, std::string_view label) {
  return "<a href=\"xmpp:" + std::string(jid) + "\" rel=\"noopener noreferrer\">" +
         std::string(kPurple) + std::string(label) + "</b></font></a>";
}

std::vector<Block> render(std::string_view body, const models::MentionData& mentions = {}) {
  // A local that outlives the render call below, as do the highlighter and the known list, however
  // the renderer holds them.
  const auto occupants = room();
  // "alice" is Alice again, "x" too short.
  const format::NickHighlighter highlighter({" Alice", "alice", "Bob", "x"}, occupants);
  // Being listed here gives juliet an "xmpp:" link, even with a resource after the address; romeo,
  // unlisted, gets "tessarin-address:".
  const std::vector<xmpp::BareJid> known{bare("juliet@capulet.lit")};
  return format::MessageRenderer(occupants, highlighter, known).render(body, mentions);
}

TEST(MessageRenderer, Blocks) {
  struct Case {
    std::string_view body;
    // After text and kind comes the number of quote markers stripped, so ">>>> deep" has 3. The
    // last number is 1 on a quote directly followed by another quote and 0 elsewhere.
    std::vector<Block> blocks;
  };
  // A fenced block opens with both elements, an inline code span with kCode alone. The fence's
  // language, such as "rust", leaves no trace in the output.
  const std::string code = std::string(kPre) + std::string(kCode);
  const Case cases[] = {
      {"", {}},
      {"**bold**", {{"<p><strong>bold</strong></p>\n", BlockKind::Html, 0, 0}}},
      // A soft break becomes a hard one.
      {"one\ntwo", {{"<p>one<br>\ntwo</p>\n", BlockKind::Html, 0, 0}}},
      {"> quoted\nplain",
       {{"<p>quoted</p>\n", BlockKind::Quote, 1, 0}, {"<p>plain</p>\n", BlockKind::Html, 0, 0}}},
      {"> a\n>> b\n> c",
       {{"<p>a</p>\n", BlockKind::Quote, 1, 1},
        {"<p>b</p>\n", BlockKind::Quote, 2, 1},
        {"<p>c</p>\n", BlockKind::Quote, 1, 0}}},
      // Three markers are stripped, the fourth is Markdown's.
      {">>>> deep", {{"<blockquote>\n<p>deep</p>\n</blockquote>\n", BlockKind::Quote, 3, 0}}},
      {"```\n1 < 2\n```\nafter",
       {{code + "1 &lt; 2\n</code></pre>\n", BlockKind::Code, 0, 0},
        {"<p>after</p>\n", BlockKind::Html, 0, 0}}},
      {"```rust\nnever closed\n> still code",
       {{code + "never closed\n&gt; still code\n</code></pre>\n", BlockKind::Code, 0, 0}}},
      {"<script>alert(1)</script> <b>x</b>",
       {{"&lt;script&gt;alert(1)&lt;/script&gt; &lt;b&gt;x&lt;/b&gt;\n", BlockKind::Html, 0, 0}}},
      {"~~gone~~ ~kept~ `c`",
       {{"<p><s>gone</s> ~kept~ " + std::string(kCode) + "c</code></p>\n", BlockKind::Html, 0, 0}}},
      {"/me waves  ", {{"<p><em>waves</em></p>\n", BlockKind::Html, 0, 0}}},
      {"/mewaves", {{"<p>/mewaves</p>\n", BlockKind::Html, 0, 0}}},
      {"I /me waves", {{"<p>I /me waves</p>\n", BlockKind::Html, 0, 0}}},
  };
  // The whole vector is compared, so a missing, extra or reordered block fails too. The body is
  // printed to tell which case failed, and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(render(c.body), c.blocks) << c.body;
}

TEST(MessageRenderer, LinksPillsAndHighlights) {
  struct Case {
    std::string_view body;
    std::string html;
  };
  const std::string a = "<a href=\"";
  const std::string rel = "\" rel=\"noopener noreferrer\">";
  const Case cases[] = {
      {"see https://e.example/x.",
       "<p>see " + a + "https://e.example/x" + rel + "https://e.example/x</a>.</p>\n"},
      // Markdown makes the link of a destination; no splice enters it or a code span.
      {"[x](https://e.example/) `https://e.example/ Alice`",
       "<p>" + a + "https://e.example/" + rel + "x</a> " + std::string(kCode) +
           "https://e.example/ Alice</code></p>\n"},
      {"ask romeo@montague.lit or juliet@capulet.lit/balcony",
       "<p>ask " + a + "tessarin-address:romeo@montague.lit" + rel + "romeo@montague.lit</a> or " +
           a + "xmpp:juliet@capulet.lit/balcony" + rel + "juliet@capulet.lit/balcony</a></p>\n"},
      // The possessive stays text; a nick after "@" is left to explicit mentions.
      {"hi Alice, Alice's, Alice\u2019s and Bob! @Alice",
       "<p>hi " + pill("alice@example.org", "Alice") + ", " + pill("alice@example.org", "Alice") +
           "'s, " + pill("alice@example.org", "Alice") + "\u2019s and " +
           pill("chat@rooms.example/Bob", "Bob") + "! @Alice</p>\n"},
      // Whole nicks only; an elided article before a capital counts, four letters do not.
      {"Alicex Bob-Alice l'Alice abcd'Alice",
       "<p>Alicex Bob-Alice l'" + pill("alice@example.org", "Alice") + " abcd'Alice</p>\n"},
      {"Alice@example.org",
       "<p>" + a + "tessarin-address:Alice@example.org" + rel + "Alice@example.org</a></p>\n"},
  };
  for (const auto& c : cases) {
    const auto blocks = render(c.body);
    // Must be an ASSERT: with no blocks, the index below would be out of range.
    ASSERT_EQ(blocks.size(), 1u) << c.body;
    EXPECT_EQ(blocks[0].text, c.html) << c.body;
  }
}

TEST(MessageRenderer, ExplicitMentions) {
  models::MentionData mentions;
  // The second range is half-open and leaves out the "@": in "everyone, @Romeo: look" the "@" is
  // at 10, "Romeo" fills 11 to 15, and 16 is the colon. The first mention gives no range.
  mentions.explicit_mentions = {
      {.target = {models::MentionGroup::Channel}},
      {.target = {models::MentionTarget::Individual{.jid =
                                                        *xmpp::Jid::parse("romeo@montague.lit")}},
       .begin = 11,
       .end = 16},
  };
  const auto blocks = render("everyone, @Romeo: look", mentions);
  ASSERT_EQ(blocks.size(), 1u);
  // "everyone" gains an "@" it lacked in the body and has no link, while "@Romeo" keeps a single
  // "@". The colours differ from kPurple, so pill() cannot build this text.
  EXPECT_EQ(blocks[0].text,
            "<p><font color=\"#c9820a\"><b>@everyone</b></font>, "
            "<a href=\"xmpp:romeo@montague.lit\" rel=\"noopener noreferrer\">"
            "<font color=\"#00b3c6\"><b>@Romeo</b></font></a>: look</p>\n");
}

}  // namespace
