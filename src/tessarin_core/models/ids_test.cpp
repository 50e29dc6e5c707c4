/*
 * Checks how text is classified into chat ids and senders, and when parse_jid stays silent or
 * warns. Log lines are collected by a capture object created at the start of a test, so the line
 * counts show exactly which calls warned. The quoting used in those warnings is tested on its own
 * as well.
 */
#include "tessarin_core/models/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/debug_text.hpp"

namespace {

using namespace tessarin_core::models;
using Capture = base::log::ScopedLogCapture;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(ChatId, ParsesBareAndOccupantIds) {
  auto bare = ChatId::from_str("Alice@Example.com");
  ASSERT_TRUE(bare.has_value());
  ASSERT_NE(bare->bare(), nullptr);
  // Node and domain come back in lower case, while the resource "Nick" below keeps its capital.
  EXPECT_EQ(bare->str(), "alice@example.com");
  EXPECT_EQ(bare->debug_string(), "Bare(alice@example.com)");

  auto occupant = ChatId::from_str("room@conf.example/Nick");
  ASSERT_TRUE(occupant.has_value());
  ASSERT_NE(occupant->occupant(), nullptr);
  EXPECT_EQ(occupant->occupant()->resource(), "Nick");
  EXPECT_EQ(occupant->debug_string(), "Occupant(room@conf.example/Nick)");
  EXPECT_NE(*bare, *occupant);

  EXPECT_FALSE(ChatId::from_str("").has_value());
  EXPECT_FALSE(ChatId::from_str("a@@b").has_value());
}

TEST(MessageSender, ClassifiesText) {
  struct Case {
    std::string text;
    int variant;  // 0 Bare, 1 Raw, 2 Occupant
    std::string str;
    std::optional<std::string> nick;
    std::string short_name;
  };
  const Case cases[] = {
      {"Bob@Example.com", 0, "bob@example.com", std::nullopt, "bob"},
      {"example.com", 1, "example.com", "example.com", "example.com"},
      {"Example.COM", 1, "Example.COM", "Example.COM", "Example.COM"},
      {"not a jid", 1, "not a jid", "not a jid", "not a jid"},
      {"a@@b", 1, "a@@b", "a@@b", "a@@b"},
      {"room@conf.example/Some Nick", 2, "room@conf.example/Some Nick", "Some Nick", "Some Nick"},
      {"conf.example/res", 2, "conf.example/res", "res", "res"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sender = MessageSender::from_str(c.text);
    ASSERT_TRUE(sender.has_value());
    // The index follows the order of the alternatives in MessageSender::value, so reordering that
    // variant changes the expected numbers.
    EXPECT_EQ(static_cast<int>(sender->value.index()), c.variant);
    EXPECT_EQ(sender->str(), c.str);
    EXPECT_EQ(sender->nick(), c.nick);
    EXPECT_EQ(sender->short_name(), c.short_name);
  }
  EXPECT_FALSE(MessageSender::from_str("").has_value());
}

TEST(ParseJid, EmptyTextGivesNoneSilently) {
  Capture log;
  EXPECT_FALSE(parse_jid<xmpp::Jid>("").has_value());
  EXPECT_FALSE(parse_jid<xmpp::BareJid>("").has_value());
  EXPECT_FALSE(parse_jid<ChatId>("").has_value());
  EXPECT_FALSE(parse_jid<MessageSender>("").has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ParseJid, MalformedTextWarnsWithTheQuotedInput) {
  Capture log;
  EXPECT_FALSE(parse_jid<xmpp::BareJid>("a@@b").has_value());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("tessarin_core::models"));
  EXPECT_THAT(lines[0], HasSubstr("dropping malformed jid \"a@@b\""));

  // A second capture starts empty, so the single expected line is the one from the next call.
  Capture escaped;
  EXPECT_FALSE(parse_jid<ChatId>("x\"y\n@").has_value());
  // The quote and the line break are escaped, which keeps the warning on one line.
  EXPECT_THAT(escaped.lines(), ElementsAre(HasSubstr("dropping malformed jid \"x\\\"y\\n@\"")));
}

TEST(DebugText, QuotesLikeLogsShowTexts) {
  using tessarin_core::debug_text::quote;
  EXPECT_EQ(quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  EXPECT_EQ(quote(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // Valid UTF-8 passes unchanged, even the replacement character itself; only the stray byte 0xFF
  // below is written as an escape.
  EXPECT_EQ(quote("caf\xC3\xA9 \xEF\xBF\xBD"), "\"caf\xC3\xA9 \xEF\xBF\xBD\"");
  EXPECT_EQ(quote("\xFFx"), "\"\\xffx\"");
}

TEST(ParseJid, EachTargetUsesItsOwnParse) {
  Capture log;
  auto any = parse_jid<xmpp::Jid>("a@b/r");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->str(), "a@b/r");
  EXPECT_TRUE(log.lines().empty());

  // The same text that parsed as a Jid is refused here because a bare JID takes no resource.
  EXPECT_FALSE(parse_jid<xmpp::BareJid>("a@b/r").has_value());
  EXPECT_EQ(log.lines().size(), 1u);

  auto sender = parse_jid<MessageSender>("a@@b");
  // For a sender, text that is no JID counts as a raw name and not as a failure, so the number of
  // warnings stays at one.
  ASSERT_TRUE(sender.has_value());
  EXPECT_NE(sender->raw(), nullptr);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
