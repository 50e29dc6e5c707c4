/*
 * Compares the vCard text in full for several names and checks that an unsuitable address gives an
 * error instead of a card.
 */
#include "tessarin_app/commands/handlers_chat.hpp"

#include <gtest/gtest.h>

namespace {
namespace handlers_chat_test {

using tessarin_app::commands::handlers_chat::roster_vcard;

TEST(RosterVcard, TheNameIsEscapedAndTheAddressIsNot) {
  const struct {
    const char* jid;
    const char* name;
    const char* fn;
  } cases[] = {
      {"carol@x", "", "carol@x"},
      {"carol@x", "Doe, Jane; Dr", "Doe\\, Jane\\; Dr"},
      {"carol@x", "a\\b", "a\\\\b"},
      {"carol@x", "two\r\nlines", "two\\n\\nlines"},
  };
  for (const auto& c : cases) {
    auto card = roster_vcard(c.jid, c.name);
    ASSERT_TRUE(card) << c.name;
    // The JID enters the expected text unescaped. In the first case, which has no name, it also
    // stands after FN.
    EXPECT_EQ(*card, std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:") + c.fn +
                         "\r\nIMPP:xmpp:" + c.jid + "\r\nEND:VCARD\r\n");
  }
}

TEST(RosterVcard, AnAddressWithAResourceIsRefused) {
  EXPECT_FALSE(roster_vcard("carol@x/phone", "Carol"));
  // An empty address is refused even though a name is given.
  EXPECT_FALSE(roster_vcard("", "Carol"));
}

}  // namespace handlers_chat_test
}  // namespace
