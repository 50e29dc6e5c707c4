/*
 * Runs new_roster_entry_with_group over a table of requested names, requested groups and stored
 * items for one contact, and compares every built entry with the row's expected name and groups.
 * All rows share one address and must come out with no subscription, so a new rule for names or
 * groups needs only a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessarin_session/actor/handlers/contacts.hpp"

namespace tessarin_session::actor::handlers {
namespace {
namespace roster_commands_test {

using tessarin_data::db::roster::RosterItem;

// For name and group, nullopt means not given and an empty string means given but blank. The two
// differ for a name: with "Caro" stored, nullopt keeps "Caro" while a blank name leaves the entry
// with none.
struct EntryCase {
  const char* what;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<RosterItem> stored;
  std::optional<std::string> want_name;
  std::vector<std::string> want_groups;
};

TEST(RosterEntry, KeepsTheStoredGroupsAndAddsOnlyANewOne) {
  const RosterItem stored{
      .jid = "carol@example.org", .name = "Caro", .groups = {"Friends", "Work"}};
  const std::vector<EntryCase> cases{
      {"nothing stored", "Carol", "Friends", std::nullopt, "Carol", {"Friends"}},
      {"a new group goes last", "Carol", "Chess", stored, "Carol", {"Friends", "Work", "Chess"}},
      {"a group it has", "Carol", "Work", stored, "Carol", {"Friends", "Work"}},
      {"an empty group", "Carol", "", stored, "Carol", {"Friends", "Work"}},
      {"a group differing in case is new",
       "",
       "work",
       stored,
       std::nullopt,
       {"Friends", "Work", "work"}},
      {"an empty name leaves the name out",
       "",
       std::nullopt,
       stored,
       std::nullopt,
       {"Friends", "Work"}},
      {"no name keeps the stored one",
       std::nullopt,
       std::nullopt,
       stored,
       "Caro",
       {"Friends", "Work"}},
  };
  auto jid = xmpp::BareJid::parse("carol@example.org");
  ASSERT_TRUE(jid);
  for (const EntryCase& c : cases) {
    xmpp::roster::Item item = new_roster_entry_with_group(*jid, c.name, c.group, c.stored);
    EXPECT_EQ(item.jid.str(), "carol@example.org") << c.what;
    EXPECT_EQ(item.name, c.want_name) << c.what;
    EXPECT_EQ(item.groups, c.want_groups) << c.what;
    // Checked with and without a stored item: the built entry claims neither a subscription nor a
    // pending request.
    EXPECT_EQ(item.subscription, xmpp::roster::Subscription::None) << c.what;
    EXPECT_FALSE(item.ask_subscribe) << c.what;
  }
}

}  // namespace roster_commands_test
}  // namespace
}  // namespace tessarin_session::actor::handlers
