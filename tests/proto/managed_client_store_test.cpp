// What the client builder keeps in the database: the stream-feature flags in app_state, and the
// fast-authentication token of the account's profile, as the builder offers and persists it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "data_dirs.hpp"
#include "on_loop.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/app_state.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/managed_client_flags.hpp"

namespace tessarin_proto::managed_client {
namespace {

using tessarin_test::proto::database;
using tessarin_test::proto::query_text;

// Runs the builder's load and save calls on the fixture's loop, and reads some rows back with
// plain SQL so that the stored form is checked as well as the returned value. Flags go through
// resolve_stream_feature_support, which saves what a new stream offered and returns the saved
// values for a resumed one. Tokens go in through persist_fast_credential_update and come back from
// load_auth_config, unless they have expired or been removed.
class ManagedClientStoreTest : public tessarin_test::proto::OnLoop<> {
 protected:
  void set(std::string_view key, std::string value) {
    // ASSERT_TRUE returns from this helper only: after a failed write the test is marked as failed
    // but carries on.
    ASSERT_TRUE(
        block(tessarin_data::db::app_state::set(database(), std::string(key), std::move(value))));
  }

  std::optional<bool> flag(std::string_view key) {
    return block(load_stream_flag(std::string(key)));
  }
};

TEST_F(ManagedClientStoreTest, OnlyOneAndZeroAreStoredFlags) {
  EXPECT_EQ(flag("flag_never_written"), std::nullopt);
  struct Case {
    std::string stored;
    std::optional<bool> flag;
  };
  // The match is exact, with no trimming: a space before the 1 or a line end after it makes the
  // flag unreadable. An unreadable value gives nullopt, just as a missing row does.
  for (const Case& c :
       {Case{"1", true}, Case{"0", false}, Case{"true", std::nullopt}, Case{" 1", std::nullopt},
        Case{"1\n", std::nullopt}, Case{"", std::nullopt}}) {
    set("flag_under_test", c.stored);
    EXPECT_EQ(flag("flag_under_test"), c.flag) << '"' << c.stored << '"';
  }
}

TEST_F(ManagedClientStoreTest, ANewStreamWritesTheFlagsAndAResumedOneReadsThemBack) {
  // One flag is false on purpose: it shows that a missing feature is written as 0 and not left
  // without a row.
  const StreamFeatureSupport offered{.sm = true, .csi = false, .rosterver = true};
  EXPECT_EQ(block(resolve_stream_feature_support(false, offered)), offered);
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'stream_sm'"), "1");
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'stream_csi'"), "0");
  EXPECT_EQ(query_text("SELECT value FROM app_state WHERE key = 'stream_rosterver'"), "1");

  // A resumed stream announced nothing: what the first stream offered counts.
  const StreamFeatureSupport nothing{};
  EXPECT_EQ(block(resolve_stream_feature_support(true, nothing)), offered);

  // A flag that does not read takes the caller's default.
  set(kStreamCsiKey, "yes");
  // The defaults are the opposite of what is stored. The rows for sm and rosterver hold 1 and win
  // over false, while csi holds "yes" and so takes the default true, which differs from the 0
  // written earlier.
  EXPECT_EQ(block(load_stream_feature_support({.sm = false, .csi = true, .rosterver = false})),
            (StreamFeatureSupport{.sm = true, .csi = true, .rosterver = true}));
}

TEST_F(ManagedClientStoreTest, OnlyAnUnexpiredTokenIsOfferedAndItIsStoredEncrypted) {
  const std::string account = "token@example.org";
  auto first = block(load_auth_config(account, "pw"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->fast_credential, std::nullopt);
  EXPECT_EQ(first->password, "pw");
  // Loading the config is enough to leave a profile row behind, with the same user agent id as the
  // one returned.
  EXPECT_EQ(first->user_agent.id,
            query_text("SELECT user_agent_id FROM xmpp_auth_profiles WHERE account = "
                       "'token@example.org'"));

  // Rounded down to whole seconds, the unit of the credential's expiry, so that the loaded token
  // can be compared with this one for equality.
  const auto later = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::hours(24);
  const xmpp::xep::fast::Credential granted{"HT-SHA-256-NONE", "the-token", later};
  ASSERT_TRUE(block(persist_fast_credential_update(account, granted)));
  EXPECT_NE(query_text("SELECT fast_token_enc FROM xmpp_auth_profiles WHERE account = "
                       "'token@example.org'"),
            "the-token");
  // A JID with a resource finds the same profile as the bare account: both the token and the user
  // agent id match.
  auto second = block(load_auth_config(account + "/phone", "pw"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->fast_credential, granted);
  EXPECT_EQ(second->user_agent.id, first->user_agent.id);

  // Expired: the password alone is offered.
  const xmpp::xep::fast::Credential expired{
      "HT-SHA-256-NONE", "old-token",
      std::chrono::sys_seconds(std::chrono::seconds(tessarin_core::time::now_unix() - 1))};
  // Saving a token that expired a second ago succeeds and replaces the good one; the next load
  // then gives no credential.
  ASSERT_TRUE(block(persist_fast_credential_update(account, expired)));
  auto third = block(load_auth_config(account, "pw"));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->fast_credential, std::nullopt);
  EXPECT_EQ(third->password, "pw");

  // The server refused the token: it is removed, the profile stays.
  ASSERT_TRUE(block(persist_fast_credential_update(account, granted)));
  // The valid token was put back just before this. With the expired one still in the row, the load
  // below would give no credential even if the removal did nothing.
  ASSERT_TRUE(block(persist_fast_credential_update(account, xmpp::xep::fast::CredentialRemoved{})));
  EXPECT_EQ(query_text("SELECT fast_token_enc FROM xmpp_auth_profiles WHERE account = "
                       "'token@example.org'"),
            std::nullopt);
  auto fourth = block(load_auth_config(account, "pw"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->fast_credential, std::nullopt);
  // The id outlives the token, so the server keeps seeing the same user agent across logins.
  EXPECT_EQ(fourth->user_agent.id, first->user_agent.id);
}

}  // namespace
}  // namespace tessarin_proto::managed_client
