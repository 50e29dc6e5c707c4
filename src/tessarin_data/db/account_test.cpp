/*
 * Runs the account store against a test database and checks the result twice, through the store's
 * own calls and by raw SQL on the tables. The fixture's helpers wait for each task with block and
 * assert that it succeeded; exec then forces states the calls would not produce, such as a damaged
 * ciphertext. Many tests turn on the link between password and fast token: the token survives
 * saving the same password and is dropped when the password changes or the old one cannot be read.
 * The last test needs no database.
 */
#include "tessarin_data/db/account.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <set>

#include "tessarin_core/time.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::account {
namespace {
namespace account_test {

constexpr const char* kJid = "me@example.org";

class AccountTest : public test_support::DatabaseTest {
 protected:
  // May itself insert the profile row, so a test that counts profiles has to allow for this call.
  XmppAuthProfile profile(const std::string& account = kJid) {
    return block(load_or_create_xmpp_auth_profile(pool(), account)).value();
  }
  // A failing ASSERT leaves only this helper, not the test that called it, so later expectations
  // still run.
  void grant(const std::string& token, std::int64_t expires_at, const std::string& account = kJid) {
    ASSERT_TRUE(block(store_fast_credential(pool(), account, "HT-SHA-256-NONE", token, expires_at))
                    .has_value());
  }
  void save(const std::string& password) {
    ASSERT_TRUE(block(save_credentials(pool(), kJid, password)).has_value());
  }
  // The query names no account, so it is meaningful only while the table holds at most one
  // profile.
  std::optional<std::string> stored_token() {
    return query_text("SELECT fast_token_enc FROM xmpp_auth_profiles");
  }

  // Taken when the fixture is built, which happens anew for every test; one hour ahead, so tokens
  // do not expire while the test runs.
  const std::int64_t later_ = tessarin_core::time::now_unix() + 3600;
};

TEST_F(AccountTest, ListsAccountsInByteOrder) {
  EXPECT_TRUE(block(list_accounts(pool())).value().empty());
  // The insertion order differs from the expected one, so the order must come from the query. 'A'
  // (0x41) sorts before 'a' (0x61).
  exec("INSERT INTO accounts (jid) VALUES ('bob@x'), ('alice@x'), ('Alice@x')");
  EXPECT_EQ(block(list_accounts(pool())).value(),
            (std::vector<std::string>{"Alice@x", "alice@x", "bob@x"}));
}

TEST_F(AccountTest, SavingCreatesTheAccountAndStoresThePasswordEncrypted) {
  save("s3cret");
  EXPECT_EQ(query_text("SELECT autoconnect FROM accounts WHERE jid = 'me@example.org'"), "1");
  const auto stored = query_text("SELECT password_enc FROM credentials");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(decrypt_password(*stored).value(), "s3cret");
  EXPECT_EQ(block(load_password(pool(), kJid)).value(), "s3cret");
  EXPECT_EQ(block(load_password(pool(), "other@example.org")).value(), std::nullopt);
  // Saving a password must not make a profile as a side effect.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM xmpp_auth_profiles"), "0");

  // Switched off by hand: saving must turn it on again even though the password is unchanged.
  exec("UPDATE accounts SET autoconnect = 0");
  save("s3cret");
  EXPECT_EQ(query_text("SELECT autoconnect FROM accounts"), "1");
}

TEST_F(AccountTest, OnlyAChangedPasswordClearsTheToken) {
  save("first");
  grant("token-1", later_);
  // Each encryption draws a new vector, so equal passwords have different stored texts; the token
  // can only survive this if the decrypted passwords are compared.
  save("first");
  EXPECT_TRUE(stored_token().has_value());
  save("second");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(block(load_password(pool(), kJid)).value(), "second");
}

TEST_F(AccountTest, AnUndecryptableStoredPasswordIsReplacedAndItsTokenCleared) {
  // The result is dropped: this call only brings the capture into being before the message checked
  // at the end is logged.
  base::log::LogCapture::instance();
  save("first");
  grant("token-1", later_);
  // With its spaces and 17 characters this is not Base64, so decryption fails before the key
  // matters.
  exec("UPDATE credentials SET password_enc = 'not a stored form'");
  auto loaded = block(load_password(pool(), kJid));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "decrypt stored password");

  save("second");
  EXPECT_EQ(block(load_password(pool(), kJid)).value(), "second");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_TRUE(base::log::LogCapture::instance().contains(
      "stored password of me@example.org cannot be decrypted"));
}

TEST_F(AccountTest, RemovingDeletesProfileCredentialsAndAccount) {
  save("pw");
  // Granted through a full JID but removed below through the bare one: the removal has to reach
  // the same profile.
  grant("token", later_, "me@example.org/phone");
  exec("INSERT INTO accounts (jid) VALUES ('other@example.org')");
  ASSERT_TRUE(block(remove_credentials(pool(), kJid)).has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM xmpp_auth_profiles"), "0");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM credentials"), "0");
  EXPECT_EQ(block(list_accounts(pool())).value(), (std::vector<std::string>{"other@example.org"}));
}

TEST_F(AccountTest, AProfileIsMadeOnceAndSharedByFullAndBareJid) {
  const XmppAuthProfile first = profile();
  EXPECT_EQ(first.credential, std::nullopt);
  EXPECT_EQ(profile().user_agent_id, first.user_agent_id);
  EXPECT_EQ(profile("me@example.org/phone").user_agent_id, first.user_agent_id);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM xmpp_auth_profiles"), "1");
}

TEST_F(AccountTest, GrantedTokensAreStoredEncryptedAndComeBackDecrypted) {
  grant("token-1", later_);
  const XmppAuthProfile first = profile();
  ASSERT_TRUE(first.credential.has_value());
  EXPECT_EQ(*first.credential, (StoredFastCredential{"HT-SHA-256-NONE", "token-1", later_}));
  EXPECT_NE(stored_token(), "token-1");

  grant("token-2", later_ + 1);
  const XmppAuthProfile second = profile();
  EXPECT_EQ(second.user_agent_id, first.user_agent_id);
  EXPECT_EQ(second.credential->token, "token-2");

  ASSERT_TRUE(block(clear_fast_credential(pool(), "me@example.org/phone")).has_value());
  EXPECT_EQ(profile().credential, std::nullopt);
  EXPECT_EQ(profile().user_agent_id, first.user_agent_id);
  // An account without a profile has nothing to clear, which counts as success.
  EXPECT_TRUE(block(clear_fast_credential(pool(), "nobody@example.org")).has_value());
}

TEST_F(AccountTest, ExpiredOrUndecryptableTokensAreNeverOffered) {
  grant("old", tessarin_core::time::now_unix() - 1);
  EXPECT_EQ(profile().credential, std::nullopt);
  EXPECT_TRUE(stored_token().has_value());  // left in place; only not offered

  grant("fresh", later_);
  // 'AAAA' decodes to three bytes, fewer than the 16-byte vector. The expiry is still an hour
  // ahead, so only the failed decryption can hold the token back.
  exec("UPDATE xmpp_auth_profiles SET fast_token_enc = 'AAAA'");
  EXPECT_EQ(profile().credential, std::nullopt);
}

TEST(UserAgentIdTest, IsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_user_agent_id();
    // Asserted first because the checks below index up to position 23.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // In the 8-4-4-4-12 layout position 14 is the version digit and position 19 starts with the
    // variant bits 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t at : {8, 13, 18, 23}) EXPECT_EQ(id[at], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace account_test
}  // namespace
}  // namespace tessarin_data::db::account
