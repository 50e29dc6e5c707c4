// The push token record: its JSON forms, the stored value under "push_token" and the one-time
// import of the legacy push_token.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data_dirs.hpp"
#include "on_loop.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/push_token.hpp"

namespace tessarin_proto::push_token {
namespace {

namespace fs = std::filesystem;
using tessarin_test::proto::database;
using tessarin_test::proto::query_text;

// One complete record serves as the expected value for both the JSON forms and the stored state.
// The JSON test needs no database. The store tests run load, save and clear on an event loop
// against a shared table and a legacy file, which SetUp empties first because both outlast a
// single test.
const PushTokenState kState{"app", "tok", "push.example", "unifiedpush", "2026-01-02T03:04:05Z"};

TEST(PushTokenJsonTest, ReadsObjectsInAnyOrderAndFiveStringArrays) {
  // Writing is compared as exact text, so the key order and the lack of spaces are part of the
  // format; reading accepts the keys in another order and ignores the unknown "comment".
  EXPECT_EQ(kState.to_json(),
            R"({"app_id":"app","token":"tok","xmpp_component":"push.example",)"
            R"("push_module":"unifiedpush","updated_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(PushTokenState::from_json(kState.to_json()).value(), kState);
  EXPECT_EQ(PushTokenState::from_json(
                R"({"updated_at":"2026-01-02T03:04:05Z","comment":"x","push_module":"unifiedpush",)"
                R"("xmpp_component":"push.example","token":"tok","app_id":"app"})")
                .value(),
            kState);
  EXPECT_EQ(PushTokenState::from_json(
                R"(["app","tok","push.example","unifiedpush","2026-01-02T03:04:05Z"])")
                .value(),
            kState);
  // In order: updated_at missing, app_id given twice, an array one element short, a bare string,
  // and a valid array followed by more text.
  for (std::string_view bad :
       {R"({"app_id":"app","token":"tok","xmpp_component":"x","push_module":"y"})",
        R"({"app_id":"a","app_id":"b","token":"tok","xmpp_component":"x","push_module":"y",)"
        R"("updated_at":"z"})",
        R"(["app","tok","push.example","unifiedpush"])", R"("text")",
        R"(["a","b","c","d","e"] trailing)"}) {
    EXPECT_FALSE(PushTokenState::from_json(bad)) << bad;
  }
  // The flag chooses the push module: true gives unifiedpush, false ubports.
  EXPECT_EQ(PushTokenState::make("t", true).push_module, "unifiedpush");
  EXPECT_EQ(PushTokenState::make("t", false).push_module, "ubports");
}

class PushTokenStoreTest : public tessarin_test::proto::OnLoop<> {
 protected:
  // A load that fails is recorded as a test failure and then returned as no token, so a test
  // expecting nullopt still notices it.
  std::optional<PushTokenState> load() {
    auto loaded = block(load_token_state());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : std::nullopt;
  }
  void write_legacy(std::string_view text) {
    fs::create_directories(legacy_.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // load looks for it.
    std::ofstream(legacy_) << text;
  }
  void SetUp() override {
    ASSERT_TRUE(block(clear_token_state()));
    // Removing a file that is not there is not an error, so this works for the first test as well.
    fs::remove(legacy_);
  }

  fs::path legacy_ = tessarin_core::paths::config_dir() / "push_token.json";
};

TEST_F(PushTokenStoreTest, TheLegacyFileIsImportedOnceAndThenTheTableIsRead) {
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'push_token'"), "");

  write_legacy(kState.to_json());
  EXPECT_EQ(load(), kState);
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'push_token'"), kState.to_json());
  // The file is gone by now, so this value can only come from the table.
  EXPECT_EQ(load(), kState);
}

TEST_F(PushTokenStoreTest, UnreadableDataCountsAsNoTokenAndLeavesTheFile) {
  write_legacy(R"({"app_id":"a","token":"t","xmpp_component":"x","push_module":"y"})");
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_TRUE(fs::exists(legacy_));

  // A stored value that cannot be read is not replaced from the legacy file, even though that file
  // is valid here: the load gives no token and the file stays.
  ASSERT_TRUE(block(tessarin_data::db::app_state::set(database(), "push_token", "not json")));
  write_legacy(kState.to_json());
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_TRUE(fs::exists(legacy_));
}

TEST_F(PushTokenStoreTest, SavingStoresANewRecordAndClearingEmptiesIt) {
  auto saved = block(save_token_state("endpoint", true));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->push_module, "unifiedpush");
  EXPECT_EQ(saved->app_id, kUnifiedPushAppId);
  // Loading returns the same record as the save did, its time stamp included.
  EXPECT_EQ(load(), *saved);
  ASSERT_TRUE(block(clear_token_state()));
  EXPECT_EQ(load(), std::nullopt);
}

}  // namespace
}  // namespace tessarin_proto::push_token
