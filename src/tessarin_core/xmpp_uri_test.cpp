/*
 * Checks the two percent-coding functions against fixed cases, then against each other: encoded
 * text must decode to the text it came from.
 */
#include "tessarin_core/xmpp_uri.hpp"

#include <gtest/gtest.h>

using tessarin_core::xmpp_uri::percent_decode;
using tessarin_core::xmpp_uri::percent_encode;

namespace {
namespace xmpp_uri_test {

TEST(PercentCoding, Decodes) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"%41", "A"},
      {"%c3%a9", "\xC3\xA9"},
      {"%C3%A9", "\xC3\xA9"},
      {"a+b", "a+b"},
      {"\xC3\xA9", "\xC3\xA9"},  // a literal non-ASCII character is copied
      {"%FF", std::nullopt},     // not UTF-8
      {"%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%G1", std::nullopt},
      {"%1G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(PercentCoding, EncodesAndRoundTrips) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode(" \n/:@"), "%20%0A%2F%3A%40");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // The second text is split because a hex escape takes as many hex digits as follow: in one
  // piece, the escape for B6 would swallow "de". The "%" of the third must come out as "%25", or
  // decoding would meet "% s".
  for (std::string text : {"juliet@example.com/balcony",
                           "n\xC3\xB6"
                           "de?;x=1&y",
                           "100% sure"}) {
    EXPECT_EQ(percent_decode(percent_encode(text)), text);
  }
}

}  // namespace xmpp_uri_test
}  // namespace
