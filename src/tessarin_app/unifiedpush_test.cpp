/*
 * Checks a table of os-release texts against needs_sequential_dbus_auth. In these cases it is
 * false only when the first line starting with VERSION_ID= holds a major and minor number of at
 * least 5.1.
 */
#include "tessarin_app/unifiedpush.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {
namespace unifiedpush_test {

using tessarin_app::unifiedpush::needs_sequential_dbus_auth;

struct OsReleaseCase {
  std::string_view text;
  bool sequential;
};

TEST(SequentialDbusAuth, FollowsTheFirstVersionLine) {
  // A version that cannot be read as two numbers counts as old: 6 lacks a minor, 6.x has no number
  // there.
  const OsReleaseCase cases[] = {
      {"NAME=X\nVERSION_ID=5.1.0.1\n", false},
      {"VERSION_ID=\"6.0\"\n", false},
      {"VERSION_ID=+5.+1\n", false},
      {"VERSION_ID=5.1\r\nNAME=X\r\n", false},
      {"VERSION_ID=5.0.1.2\n", true},
      {"VERSION_ID=4.6.0.15\n", true},
      {"VERSION_ID=3\n", true},
      {"VERSION_ID=6\n", true},
      {"VERSION_ID=6.x\n", true},
      {"VERSION_ID=-6.1\n", true},
      {"VERSION_ID=99999999999.1\n", true},
      {" VERSION_ID=6.0\n", true},
      {"VERSION_ID=4.0\nVERSION_ID=6.0\n", true},
      {"VERSION_ID=6.0\nVERSION_ID=4.0\n", false},
      {"NAME=X\n", true},
      {"", true},
  };
  for (const OsReleaseCase& c : cases) {
    EXPECT_EQ(needs_sequential_dbus_auth(c.text), c.sequential) << c.text;
  }
}

}  // namespace unifiedpush_test
}  // namespace
