/*
 * Runs the presence store against a test database: rows go in through plain SQL or apply_update,
 * and results come back through the coroutines, which block waits for, or through query_text. The
 * first test covers the folding of a contact's rows into one status, the second the conversion and
 * filtering of rows, the third a sequence of updates and the clearing of one account.
 */
#include "tessarin_data/db/presence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::presence {
namespace {
namespace presence_test {

using tessarin_core::enums::PresenceStatus;
using tessarin_core::models::ContactStatus;

class PresenceStoreTest : public test_support::DatabaseTest {};

// All contacts are inserted before any is queried, so each expected status also shows that other
// contacts' rows do not leak in.
TEST_F(PresenceStoreTest, StatusComesFromThePrimaryResourceOrTheLastSeenTime) {
  // Each contact's rows: (resource, status, priority, idle_since or NULL, status_text or NULL).
  struct StatusCase {
    const char* jid;
    const char* rows;
    ContactStatus expected;
  };
  const StatusCase cases[] = {
      {"gone@x", "", ContactStatus{ContactStatus::Offline{}}},
      {"seen@x", "", ContactStatus{ContactStatus::Offline{1234}}},
      {"unknown-time@x", "", ContactStatus{ContactStatus::Offline{}}},
      {"prio@x", "('a', 'away', 5, NULL, 'first'), ('b', 'online', 0, NULL, 'second')",
       ContactStatus{ContactStatus::Available{PresenceStatus::Away, std::nullopt, "first"}}},
      {"rank@x", "('a', 'away', 0, NULL, NULL), ('b', 'xa', 0, NULL, 'xa')",
       ContactStatus{ContactStatus::Available{PresenceStatus::Xa, std::nullopt, "xa"}}},
      // Equal in both: the resource that sorts first wins, as in the contact list.
      {"tie@x", "('b', 'offline', 0, NULL, 'b'), ('a', 'away', 0, NULL, 'a')",
       ContactStatus{ContactStatus::Available{PresenceStatus::Away, std::nullopt, "a"}}},
      {"idle@x", "('a', 'away', 0, 100, NULL), ('b', 'away', 0, 200, NULL)",
       ContactStatus{ContactStatus::Available{PresenceStatus::Away, 200, std::nullopt}}},
      {"busy@x", "('a', 'away', 0, 100, NULL), ('b', 'away', 0, NULL, NULL)",
       ContactStatus{ContactStatus::Available{PresenceStatus::Away, std::nullopt, std::nullopt}}},
      {"odd@x", "('a', 'chat', 0, NULL, NULL)",
       ContactStatus{
           ContactStatus::Available{PresenceStatus::Unknown, std::nullopt, std::nullopt}}},
  };
  // prio@x has a last-seen record as well as rows, which shows that stored resources win over it.
  // unknown-time@x has a record without a time and gone@x has none, yet both expect the same
  // Offline.
  exec(
      "INSERT INTO contact_last_seen (account, jid, last_seen_at, checked_at) VALUES"
      " ('me@x', 'seen@x', 1234, 1300), ('me@x', 'unknown-time@x', NULL, 1300),"
      " ('me@x', 'prio@x', 99, 99)");
  for (const StatusCase& c : cases) {
    // VALUES with nothing after it is not valid SQL, so contacts without rows are left out.
    if (std::string(c.rows).empty()) continue;
    std::string rows = c.rows;
    // SQLite names the columns of a VALUES list column1, column2 and so on; this way account and
    // jid are added here once instead of in every tuple.
    exec(
        "INSERT INTO contact_presence (resource, status, priority, idle_since, status_text,"
        " account, jid) SELECT column1, column2, column3, column4, column5, 'me@x', '" +
        std::string(c.jid) + "' FROM (VALUES " + rows + ")");
  }
  for (const StatusCase& c : cases) {
    auto status = block(contact_status(pool(), "me@x", c.jid));
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    EXPECT_EQ(*status, c.expected) << c.jid;
  }
}

TEST_F(PresenceStoreTest, StoredResourcesReadBackWithoutBrokenJids) {
  exec(
      "INSERT INTO contact_presence (account, jid, resource, status, client_name, priority,"
      " updated_at, idle_since, status_text, caps_ver) VALUES"
      " ('me@x', 'ann@x', 'phone', 'away', 'Chat', 300, 7, 5, 'out', 'v1'),"
      " ('me@x', 'ann@x', 'desk', 'online', NULL, -2, 8, NULL, NULL, NULL),"
      " ('me@x', '', 'r', 'online', NULL, 0, 0, NULL, NULL, NULL),"
      " ('me@x', 'not a jid@@', 'r', 'online', NULL, 0, 0, NULL, NULL, NULL),"
      " ('you@x', 'ann@x', 'r', 'online', NULL, 0, 0, NULL, NULL, NULL)");
  auto stored = block(load_presence(pool(), "me@x"));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  // Five rows went in; the empty JID, the malformed one and the row of you@x are gone.
  ASSERT_EQ(stored->size(), 2u);
  // desk was inserted after phone and comes first because rows are sorted by resource.
  EXPECT_EQ((*stored)[0].resource, "desk");
  EXPECT_EQ((*stored)[0].priority, -2);
  EXPECT_EQ((*stored)[0].client_name, std::nullopt);
  EXPECT_EQ((*stored)[1].jid.str(), "ann@x");
  // 300 keeps its low eight bits.
  EXPECT_EQ((*stored)[1].priority, 44);
  EXPECT_EQ((*stored)[1].idle_since, 5);
  EXPECT_EQ((*stored)[1].status_text, "out");
  auto caps = block(load_resource_caps(pool(), "me@x", "ann@x"));
  ASSERT_TRUE(caps.has_value());
  // The query sets no order, so the pairs are sorted before comparing.
  std::ranges::sort(*caps);
  EXPECT_EQ(*caps, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"desk", std::nullopt}, {"phone", "v1"}}));
}

TEST_F(PresenceStoreTest, UpdatesKeepNamesTheyLackAndTheLastDepartureIsSeen) {
  using tessarin_core::models::PresenceUpdate;
  exec(
      "INSERT INTO contact_last_seen (account, jid, last_seen_at, checked_at) VALUES"
      " ('me@x', 'bo@x', 1, 1)");
  // Joins the columns into one string, such as "away|2|Chat|v1". The COALESCE calls matter because
  // || with a NULL gives NULL, which would hide the other columns. A deleted row gives nullopt.
  auto row = [&](const char* resource) {
    return query_text(std::string("SELECT status || '|' || priority || '|' || "
                                  "COALESCE(client_name, '-') || '|' || COALESCE(caps_ver, '-') "
                                  "FROM contact_presence WHERE account = 'me@x' AND jid = 'bo@x' "
                                  "AND resource = '") +
                      resource + "'");
  };
  // Tells only whether a time is recorded, since the time itself comes from the clock: "1" for a
  // record with a time, nullopt for no record.
  auto last_seen = [&] {
    return query_text(
        "SELECT last_seen_at IS NOT NULL FROM contact_last_seen WHERE account = 'me@x' AND "
        "jid = 'bo@x'");
  };
  const struct {
    const char* name;
    PresenceUpdate update;
    const char* resource;
    // What row and last_seen must return after the step; nullopt means that no such row is left.
    std::optional<std::string> stored;
    std::optional<std::string> seen;
  } steps[] = {
      {"a first presence forgets the last-seen record",
       {.jid = "bo@x",
        .resource = "a",
        .status = "away",
        .client_name = "Chat",
        .priority = 2,
        .caps_ver = "v1"},
       "a",
       "away|2|Chat|v1",
       std::nullopt},
      {"an update without names keeps them",
       {.jid = "bo@x", .resource = "a", .status = "dnd", .priority = 3},
       "a",
       "dnd|3|Chat|v1",
       std::nullopt},
      {"a second resource",
       {.jid = "bo@x", .resource = "b", .status = "available"},
       "b",
       "available|0|-|-",
       std::nullopt},
      {"one of two leaves: not yet seen",
       {.jid = "bo@x", .resource = "a", .status = "unavailable"},
       "a",
       std::nullopt,
       std::nullopt},
      {"the last one leaves",
       {.jid = "bo@x", .resource = "b", .status = "unavailable"},
       "b",
       std::nullopt,
       "1"},
  };
  // The steps share one database and build on each other: the second needs the names stored by the
  // first, and the last departure counts only because a left before b.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto applied = block(apply_update(pool(), "me@x", step.update));
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    EXPECT_EQ(row(step.resource), step.stored);
    EXPECT_EQ(last_seen(), step.seen);
  }
  // The same contact under two accounts shows that the deletion goes by account.
  exec(
      "INSERT INTO contact_presence (account, jid, resource, status) VALUES"
      " ('me@x', 'cy@x', 'r', 'away'), ('you@x', 'cy@x', 'r', 'away')");
  ASSERT_TRUE(block(delete_account_presence(pool(), "me@x")).has_value());
  EXPECT_EQ(query_text("SELECT group_concat(account) FROM contact_presence"), "you@x");
}

}  // namespace presence_test
}  // namespace
}  // namespace tessarin_data::db::presence
