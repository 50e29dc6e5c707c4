/*
 * Runs chat_of_route over a table of routes and compares the chat address each one yields, or
 * nullopt. The accepted rows share one exact prefix, followed by a single path segment whose
 * percent escapes are decoded as UTF-8. The rejected rows cover an empty segment, an extra path
 * part, a query, a cut-off escape, a stray byte, and other hosts, paths and schemes.
 */
#include "tessarin/notification_actions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace notification_actions_test {

using tessarin::notification_actions::chat_of_route;

struct RouteCase {
  std::string route;
  std::optional<std::string> chat;
};

TEST(NotificationRoute, ChatRoutesOnly) {
  const std::string chat = "tessarin://notifications.tessarin.quarrystone/chat/";
  const RouteCase cases[] = {
      {chat + "bob%40example.org", "bob@example.org"},
      {chat + "room%40conference.example.org", "room@conference.example.org"},
      {chat + "bob@example.org", "bob@example.org"},
      {chat + "%C3%A9l%C3%A8ve%40example.org", "\xc3\xa9l\xc3\xa8ve@example.org"},
      {chat, std::nullopt},
      {chat + "bob%40example.org/x", std::nullopt},
      {chat + "bob%40example.org?join", std::nullopt},
      {chat + "bob%4", std::nullopt},
      {chat + "%FF", std::nullopt},
      {"tessarin://notifications.tessarin.quarrystone/chats", std::nullopt},
      {"tessarin://notifications.tessarin.quarrystone/channel/xmpp%3Ax/1", std::nullopt},
      {"tessarin://elsewhere/chat/bob%40example.org", std::nullopt},
      {"xmpp:bob@example.org", std::nullopt},
  };
  // The route goes into the failure message, since the cases share this one assertion.
  for (const RouteCase& c : cases) EXPECT_EQ(chat_of_route(c.route), c.chat) << c.route;
}

}  // namespace notification_actions_test
}  // namespace
