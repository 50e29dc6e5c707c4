/*
 * Covers the two start-up helpers that need neither a GUI nor actors. The link cases show that
 * argument zero is skipped, that prefixes match exactly and in lower case, and that the first
 * match wins. The mode cases change a real environment variable and remove it at the end.
 */
#include "tessarin/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
namespace startup_test {

using tessarin::startup::mode_is_set;
using tessarin::startup::startup_uri;

struct UriCase {
  std::vector<std::string> args;  // argument zero first
  std::string uri;
};

TEST(StartupUri, FirstArgumentWithALinkPrefix) {
  const UriCase cases[] = {
      {{"tessarin"}, ""},
      {{"xmpp:zero@example.org", "--flag"}, ""},
      {{"tessarin", "xmpp:"}, "xmpp:"},
      {{"tessarin", "XMPP:a@b"}, ""},
      {{"tessarin", "tessarin:/x", "tessarin:a"}, ""},
      {{"tessarin", "-v", "tessarin://n/chat/a%40b", "xmpp:c@d"}, "tessarin://n/chat/a%40b"},
      {{"tessarin", "xmpp:room@conference.example.org?join", "xmpp:c@d"},
       "xmpp:room@conference.example.org?join"},
  };
  for (const UriCase& c : cases) {
    std::vector<char*> argv;
    // The pointers refer to strings owned by the case, which outlive argv; the cast just meets the
    // parameter type, as startup_uri does not write through them.
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    EXPECT_EQ(startup_uri(argv), c.uri) << c.args.back();
  }
}

TEST(ModeVariable, SetWhenPresentWithUtf8EmptyIncluded) {
  constexpr const char* kName = "TESSARIN_STARTUP_TEST_MODE";
  ::unsetenv(kName);
  EXPECT_FALSE(mode_is_set(kName));
  ::setenv(kName, "", 1);
  EXPECT_TRUE(mode_is_set(kName));
  ::setenv(kName, "0", 1);
  EXPECT_TRUE(mode_is_set(kName));
  ::setenv(kName, "\xff\xfe", 1);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so a variable that is present still counts as
  // not set.
  EXPECT_FALSE(mode_is_set(kName));
  ::unsetenv(kName);
}

}  // namespace startup_test
}  // namespace
