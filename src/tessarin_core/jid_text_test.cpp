/*
 * Checks the JID helpers on odd input: empty text, a missing part, and separators that occur more
 * than once.
 */
#include "tessarin_core/jid_text.hpp"

#include <gtest/gtest.h>

namespace {
namespace jid_text_test {
namespace tessarin_core_test {

using namespace tessarin_core;

TEST(JidText, BareJidAndDomain) {
  EXPECT_EQ(bare_jid("a@b/c/d"), "a@b");
  EXPECT_EQ(bare_jid("a@b"), "a@b");
  EXPECT_EQ(bare_jid(""), "");
  EXPECT_EQ(bare_jid("/r"), "");
  EXPECT_EQ(jid_domain("a@b@c.example/r@x"), "c.example");
  EXPECT_EQ(jid_domain("conf.example/res"), "conf.example");
  EXPECT_EQ(jid_domain("user@example.com"), "example.com");
  EXPECT_EQ(jid_domain(""), "");
}

TEST(JidText, NickEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // `Bob` is a literal of its own because its `B` would otherwise be read as part of the hex
  // escape before it. White space inside a nickname still counts.
  const Case cases[] = {
      {"  Alice\t", "aLICE", true},
      {"\xE3\x80\x80"
       "Bob\xC2\xA0",
       "bob", true},  // ideographic and no-break spaces
      {"", "   ", true},
      {"\xC3\x84rger", "\xC3\xA4rger", false},  // non-ASCII case differs
      {"alice", "alicE ", true},
      {"alice", "alice2", false},
      {"a b", "a  b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nick_eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace tessarin_core_test
}  // namespace jid_text_test
}  // namespace
