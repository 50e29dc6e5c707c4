#include "tessarin_data/notify.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReplyToMe, OwnJidOrOwnRoomNick) {
  struct Case {
    std::string_view target, candidate, bare, nick;
    bool me;
  };
  const Case cases[] = {
      {"me@x.org/phone", "", "me@x.org", "", true},
      {"me@x.org", "", "me@x.org", "", true},
      {"room@muc.x/Me", "", "me@x.org", "Me", true},
      {"room@muc.x/Me/extra", "", "me@x.org", "Me", true},
      {"room@muc.x/Meg", "", "me@x.org", "Me", false},
      {"room@muc.x/Me", "", "me@x.org", "", false},
      {"", "", "me@x.org", "Me", false},
      {"other@x.org", "", "", "", false},
      {"other@x.org", "other@x.org", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessarin_data::notify::reply_to_me(c.target, c.candidate, c.bare, c.nick), c.me)
        << c.target;
  }
}

}  // namespace
