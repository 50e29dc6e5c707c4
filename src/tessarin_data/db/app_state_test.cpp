/*
 * Checks the app_state key-value store through its typed accessors, and the one-time import of the
 * legacy state file. Most tests write raw text under a key and read it back through an accessor,
 * or the other way round, which pins the stored format as well as the behaviour. The tests rely on
 * a key being absent until they store it. The import is run from a table of cases that lists both
 * account keys before and after, and once more against a broken database, where the files have to
 * survive.
 */
#include "tessarin_data/db/app_state.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <cmath>
#include <limits>

#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::app_state {
namespace {
namespace app_state_test {

using tessarin_core::test_support::write_text;

// Raw access to the stored texts, past the typed accessors, so that a test can plant a value no
// accessor would write.
class AppStateTest : public test_support::DatabaseTest {
 protected:
  // Gives nullopt for a missing key and "" for an empty value; tests below depend on the
  // difference.
  std::optional<std::string> stored(const std::string& key) {
    return block(get(pool(), key)).value();
  }
  // A failed ASSERT leaves only this helper: the calling test is marked failed but runs on.
  void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(block(set(pool(), key, value)).has_value());
  }
};

TEST_F(AppStateTest, GetTellsAMissingKeyFromAnEmptyValueAndSetReplaces) {
  EXPECT_EQ(stored("self_status"), std::nullopt);
  store("self_status", "");
  EXPECT_EQ(stored("self_status"), "");
  store("self_status", "away");
  store("self_status", "busy");
  EXPECT_EQ(stored("self_status"), "busy");
  // Three writes to one key leave one row, so set replaces the value instead of adding another
  // row.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM app_state WHERE key = 'self_status'"), "1");
}

// The value is compared as exact text. Reading it as a number or trimming it would let "01" or "1
// " count as a logout, and the loop guards against that.
TEST_F(AppStateTest, OnlyTheTextOneIsAnExplicitLogout) {
  EXPECT_FALSE(block(is_explicit_logout(pool())).value());
  for (const char* value : {"0", "true", "1 ", " 1", "01", ""}) {
    store("explicit_logout", value);
    EXPECT_FALSE(block(is_explicit_logout(pool())).value()) << value;
  }
  store("explicit_logout", "1");
  EXPECT_TRUE(block(is_explicit_logout(pool())).value());
}

// The two keys are kept opposite: signing in stores the account and "0", logging out stores an
// empty account and "1". If only one were written, an account could be active and logged out at
// once.
TEST_F(AppStateTest, SignInAndLogoutChangeBothKeysTogether) {
  // Called first so that the capture exists before mark_explicit_logout() writes the line looked
  // for below.
  base::log::LogCapture::instance();
  EXPECT_EQ(block(active_account(pool())).value(), std::nullopt);

  ASSERT_TRUE(block(set_active_account(pool(), "me@example.org/phone")).has_value());
  EXPECT_EQ(block(active_account(pool())).value(), "me@example.org/phone");
  EXPECT_FALSE(block(is_explicit_logout(pool())).value());

  ASSERT_TRUE(block(mark_explicit_logout(pool())).has_value());
  EXPECT_TRUE(base::log::LogCapture::instance().contains(
      "INFO  tessarin_data::db::app_state]  tx_begin_wait op=mark_explicit_logout"));
  EXPECT_EQ(block(active_account(pool())).value(), std::nullopt);
  // Logout empties the value and keeps the row, so active_account() has to read "" as no account.
  EXPECT_EQ(stored("active_account"), "");
  EXPECT_TRUE(block(is_explicit_logout(pool())).value());

  ASSERT_TRUE(block(set_active_account(pool(), "other@example.org")).has_value());
  EXPECT_EQ(stored("explicit_logout"), "0");
}

// A missing row and an empty value take the same default; any label that is not empty comes back
// as it was stored.
TEST_F(AppStateTest, TheDeviceLabelDefaultsWhenMissingOrEmpty) {
  EXPECT_EQ(block(omemo_device_label(pool())).value(), "Tessarin");
  store("omemo_device_label", "");
  EXPECT_EQ(block(omemo_device_label(pool())).value(), "Tessarin");
  store("omemo_device_label", "Phone");
  EXPECT_EQ(block(omemo_device_label(pool())).value(), "Phone");
}

TEST_F(AppStateTest, AnUnreadableWhitelistIsAnEmptyOne) {
  // Each text is paired with the list it has to read as. Unknown members are passed over, but a
  // repeated "jids", one element that is not a string or text after the closing brace discards the
  // whole list: ["a@x",1] does not yield "a@x".
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {"not json", {}},
      {R"({"jids":["a@x","b@x"],"other":{"any":1}})", {"a@x", "b@x"}},
      {R"({"jids":["a@x"],"jids":["b@x"]})", {}},
      {R"({"jids":["a@x",1]})", {}},
      {R"({"jids":["a@x"]} x)", {}},
  };
  for (const auto& [text, jids] : cases) {
    store("location_whitelist", text);
    EXPECT_EQ(block(location_whitelist(pool())).value().jids, jids) << text;
  }
}

// insert() and remove() tell whether they changed the list. The second "b@x" is refused and leaves
// the first in its place, and the comparison is case-sensitive, so "A@x" is not found.
TEST_F(AppStateTest, WhitelistKeepsFirstOccurrencesInOrderAndRoundTrips) {
  LocationWhitelist whitelist;
  EXPECT_TRUE(whitelist.insert("b@x"));
  EXPECT_TRUE(whitelist.insert("a@x"));
  EXPECT_FALSE(whitelist.insert("b@x"));
  EXPECT_FALSE(whitelist.remove("c@x"));
  EXPECT_EQ(whitelist.jids, (std::vector<std::string>{"b@x", "a@x"}));
  EXPECT_TRUE(whitelist.contains("a@x"));
  EXPECT_FALSE(whitelist.contains("A@x"));
  // Building from a list drops repeats the same way: b, a, b becomes b, a.
  EXPECT_EQ(LocationWhitelist({"b@x", "a@x", "b@x"}), whitelist);

  ASSERT_TRUE(block(set_location_whitelist(pool(), whitelist)).has_value());
  EXPECT_EQ(stored("location_whitelist"), R"({"jids":["b@x","a@x"]})");
  EXPECT_EQ(block(location_whitelist(pool())).value(), whitelist);
}

// JSON has no NaN, so a latitude that is not finite is written as null, while the negative
// timestamp -3 is written unchanged. The exact texts also pin the member order and the absence of
// spaces.
TEST_F(AppStateTest, LiveLocationStateIsCompactJsonWithNullForNonFiniteFixes) {
  StoredLiveLocationState state;
  state.latitude = std::numeric_limits<double>::quiet_NaN();
  state.longitude = 24.5;
  state.fix_recorded_ts = -3;
  EXPECT_EQ(to_json(state),
            R"({"sessions":[],"latitude":null,"longitude":24.5,"fix_recorded_ts":-3})");
  state.sessions.push_back({"room@muc.x", true, "s1", 1700000000});
  ASSERT_TRUE(block(set_live_location_state(pool(), state)).has_value());
  EXPECT_EQ(stored("live_locations"),
            R"({"sessions":[{"chat_id":"room@muc.x","is_group":true,"session_id":"s1",)"
            R"("expires_ts":1700000000}],"latitude":null,"longitude":24.5,"fix_recorded_ts":-3})");
}

TEST_F(AppStateTest, LiveLocationStateReadsBackWhatWasWrittenAndRefusesOtherTexts) {
  StoredLiveLocationState state;
  state.sessions.push_back({"bob@x", false, "live-1", 1700000000});
  state.sessions.push_back({"room@muc.x/me", true, "live-2", -1});
  state.latitude = 48.25;
  state.longitude = -16.5;
  state.fix_recorded_ts = 1699999999;
  // The states are compared through their JSON, which covers every member that is written,
  // including the expiry of -1.
  const auto read = live_location_state_from_json(to_json(state));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(to_json(*read), to_json(state));
  // Unlike the whitelist, a text that does not fit is an error here and not an empty state.
  for (const char* text :
       {"", "{", "[]", R"({"sessions":{}})", R"({"sessions":[{"chat_id":1}]})"}) {
    EXPECT_FALSE(live_location_state_from_json(text).has_value()) << text;
  }
}

// One row of the import table. In the "after" members nullopt means that the key must not exist,
// while "" means that it exists with an empty value, as after a logout.
struct ImportCase {
  const char* name;
  std::optional<std::string> file;  // none: no state file
  std::optional<std::string> active_before;
  std::optional<std::string> logout_before;
  std::optional<std::string> active_after;
  std::optional<std::string> logout_after;
};

class LegacyImportTest : public test_support::DatabaseTest,
                         public ::testing::WithParamInterface<ImportCase> {};

// Both files must be gone whatever the case, including those whose state file is invalid or is
// ignored because the database already knows better.
TEST_P(LegacyImportTest, ImportsOnceAndDeletesBothFiles) {
  const ImportCase& c = GetParam();
  pool();  // opened before the files exist: nothing is imported yet
  if (c.active_before) {
    ASSERT_TRUE(block(set(pool(), "active_account", *c.active_before)).has_value());
  }
  if (c.logout_before) {
    ASSERT_TRUE(block(set(pool(), "explicit_logout", *c.logout_before)).has_value());
  }
  if (c.file) write_text(config_dir() / "account_state.json", *c.file);
  write_text(cache_dir() / "had_saved_profile", "");

  ASSERT_TRUE(block(import_legacy_account_state(pool())).has_value());
  EXPECT_EQ(block(get(pool(), "active_account")).value(), c.active_after);
  EXPECT_EQ(block(get(pool(), "explicit_logout")).value(), c.logout_after);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "account_state.json"));
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / "had_saved_profile"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyImportTest,
    ::testing::Values(
        ImportCase{"OnlyTheMarker", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt},
        ImportCase{"FullJid", R"({"last_jid":"me@example.org/phone"})", std::nullopt, std::nullopt,
                   "me@example.org", "0"},
        ImportCase{"ProfileWhenJidEmpty", R"({"last_jid":"","last_profile":"Me@Example.org"})",
                   std::nullopt, std::nullopt, "Me@Example.org", "0"},
        ImportCase{"LogoutWins", R"({"last_jid":"me@example.org","explicit_logout":true})",
                   std::nullopt, std::nullopt, "", "1"},
        ImportCase{"SlashFirst", R"({"last_jid":"/res","last_profile":"me@example.org"})",
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        ImportCase{"UnknownMember", R"({"last_jid":"me@example.org","theme":"dark"})", std::nullopt,
                   std::nullopt, "me@example.org", "0"},
        ImportCase{"WrongType", R"({"last_jid":"me@example.org","explicit_logout":"yes"})",
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        ImportCase{"NullJid", R"({"last_jid":null})", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt},
        ImportCase{"NotJson", "last_jid=me@example.org", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt},
        ImportCase{"RepeatedMember", R"({"last_jid":"a@x","last_jid":"b@x"})", std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt},
        ImportCase{"AccountAlreadyKnown", R"({"last_jid":"other@example.org"})", "me@example.org",
                   std::nullopt, "me@example.org", std::nullopt},
        ImportCase{"LoggedOutAlready", R"({"last_jid":"other@example.org"})", std::nullopt, "1",
                   std::nullopt, "1"}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; });

// With the table gone the first query of the import fails, and it returns before deleting
// anything. Deleting first would lose the only copy of the old state.
TEST_F(AppStateTest, ADatabaseErrorKeepsTheLegacyFiles) {
  // The pool has to be open before the table is dropped and the files are written.
  pool();
  exec("DROP TABLE app_state");
  write_text(config_dir() / "account_state.json", R"({"last_jid":"me@example.org"})");
  write_text(cache_dir() / "had_saved_profile", "");
  EXPECT_FALSE(block(import_legacy_account_state(pool())).has_value());
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "account_state.json"));
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / "had_saved_profile"));
}

}  // namespace app_state_test
}  // namespace
}  // namespace tessarin_data::db::app_state
