/*
 * Checks clock times under two time zones, and which URL schemes count as external.
 */
#include "tessarin_core/format.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "tessarin_core/test_support.hpp"

namespace {
namespace text_test {
namespace format_test {

namespace format = tessarin_core::format;

TEST(Format, LocalHoursAndMinutes) {
  tessarin_core::test_support::ScopedEnv env;
  // `localtime_r` need not read `TZ` again by itself, so `tzset` follows each change of it.
  env.set("TZ", "UTC");
  tzset();
  EXPECT_EQ(format::local_hm(0), "00:00");
  // 1740851100 is 63900 seconds into its UTC day, 17 hours and 45 minutes; Vienna is one hour
  // ahead.
  EXPECT_EQ(format::local_hm(1740851100 + 59), "17:45");  // seconds dropped
  env.set("TZ", "Europe/Vienna");
  tzset();
  EXPECT_EQ(format::local_hm(1740851100), "18:45");
  env.set("TZ", "UTC");
  tzset();
}

TEST(Format, ExternalLinks) {
  struct Case {
    std::string_view text;
    bool external;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"HTTPS://example.org", true},
      {"gemini://x", true},
      {"xmpp://a@b", true},
      {"javascript://x", false},
      {"file:///etc", false},
      {"://x", false},
      {"1http://x", false},
      {"https:x", false},
      {"ht tp://x", false},
  };
  // `javascript` and `file` are valid schemes outside the list; the last four rows yield no
  // scheme.
  for (const auto& c : cases) EXPECT_EQ(format::is_external_link_url(c.text), c.external) << c.text;
  EXPECT_EQ(format::protocol_url_scheme("svn+ssh://h"), "svn+ssh");
}

}  // namespace format_test
}  // namespace text_test
}  // namespace
