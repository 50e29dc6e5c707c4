// The account commands and the session status on real database files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/log_capture.hpp"
#include "tessarin_core/network.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_session/actor/database_test_support.hpp"
#include "tessarin_session/actor/xmpp_actor_test_support.hpp"

namespace tessarin_session::actor {
namespace {

using messages::SimpleResponse;
using test_support::database;
using test_support::exec;
using test_support::SessionHarness;
using State = ConnectionState;

// The rows go in unsorted, with one that is no JID between them, to show both the order of the
// result and the skipping.
TEST(AccountCommands, ListTheStoredAccountsThatAreJids) {
  exec("INSERT INTO accounts (jid) VALUES ('zed@list.lit'), ('@@not a jid'), ('amy@list.lit')");
  SessionHarness session;
  const auto listed = session.send(messages::ListAccounts{}).value();
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(listed.message, "");
  std::vector<std::string> profiles;
  for (const auto& item : listed.accounts) {
    EXPECT_FALSE(item.selected);
    EXPECT_EQ(item.jid.str(), item.profile);
    // Only this test's domain is collected, so accounts that other tests left in the database do
    // not disturb the comparison.
    if (item.profile.ends_with("@list.lit")) profiles.push_back(item.profile);
  }
  EXPECT_THAT(profiles, ::testing::ElementsAre("amy@list.lit", "zed@list.lit"));
  // Needs its own check over the whole list, because the filter above would hide this row if it
  // were listed.
  EXPECT_TRUE(std::ranges::none_of(listed.accounts,
                                   [](const auto& item) { return item.profile == "@@not a jid"; }));
}

// Goes through the three outcomes of the password lookup in turn: no row, a row that cannot be
// decrypted, and a password that works.
TEST(AccountCommands, ConnectNeedsAStoredPasswordThatDecrypts) {
  SessionHarness session;
  EXPECT_EQ(session.send(messages::ConnectAccount{.jid = "ghost@connect.lit"}).value(),
            SimpleResponse::failure("no stored credentials for ghost@connect.lit"));

  exec("INSERT INTO credentials (jid, password_enc) VALUES ('broken@connect.lit', 'garbage')");
  const auto broken = session.send(messages::ConnectAccount{.jid = "broken@connect.lit"}).value();
  EXPECT_FALSE(broken.success);
  // Just the prefix is compared; the rest is the text of the underlying error.
  EXPECT_TRUE(broken.message.starts_with("load credentials failed: ")) << broken.message;

  // A stored password goes on to the start, whose refusal comes back unchanged.
  auto stored = rt::test_support::block_on(
      test_support::database_loop().executor(),
      tessarin_data::db::account::save_credentials(database(), "romeo@connect.lit", "pw"));
  ASSERT_TRUE(stored) << stored.error().to_string();
  // The network kind is shared by the whole process, so it is saved here and put back below.
  // Between the two there are only EXPECT checks, which do not leave the test early.
  const auto kind = tessarin_core::network::current();
  // Being offline makes the start refuse at once, so the test sees how far the command got without
  // opening a connection.
  tessarin_core::network::set(tessarin_core::network::NetworkKind::Offline);
  EXPECT_EQ(session.send(messages::ConnectAccount{.jid = "romeo@connect.lit"}).value(),
            SimpleResponse::failure("No network connection"));
  EXPECT_EQ(session.send(messages::LoginProfile{.jid = "romeo@connect.lit/desk", .password = "x"})
                .value(),
            SimpleResponse::failure("No network connection"));
  tessarin_core::network::set(kind);
  // The refused starts must not have moved the session out of its idle state.
  EXPECT_TRUE(std::holds_alternative<State::Idle>(session.state().value));
}

TEST(SessionStatus, FollowsTheStoredAccountTheLogoutAndTheConnection) {
  SessionHarness session;
  auto status = [&] { return session.send(messages::GetSessionStatus{}).value(); };

  // After an explicit logout the status must equal a default one: no account, no avatar, not
  // restoring.
  ASSERT_EQ(session.send(messages::ForgetSavedProfile{}).value(), SimpleResponse::ok());
  EXPECT_EQ(status(), messages::SessionStatus{});

  constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";
  // Both statements change rows that must already exist; an UPDATE that finds none does nothing,
  // and the checks below would then fail. Together they describe an active account without a
  // logout, which is the restoring case.
  exec("UPDATE app_state SET value = 'nurse@status.lit' WHERE key = 'active_account'");
  exec("UPDATE app_state SET value = '0' WHERE key = 'explicit_logout'");
  exec(
      fmt::format("INSERT INTO avatars (hash, mime, data) VALUES ('{}', 'image/jpeg', "
                  "X'FFD8FF00')",
                  kHash));
  // The avatar takes two rows: the image under its hash, and this link from the account, as its
  // own contact, to that hash.
  exec(
      fmt::format("INSERT INTO entity_avatar (account, jid, hash) VALUES ('nurse@status.lit', "
                  "'nurse@status.lit', '{}')",
                  kHash));
  const auto restoring = status();
  EXPECT_EQ(restoring.account, "nurse@status.lit");
  EXPECT_TRUE(restoring.restoring);
  EXPECT_FALSE(restoring.logged_in);
  EXPECT_EQ(restoring.message, "Connecting...");
  // The expected file name follows from the data: the "@" of the account becomes "_" in the
  // directory, and the type image/jpeg gives the ending ".jpg".
  const auto avatar = tessarin_core::paths::cache_dir() / "avatars" / "nurse_status.lit" /
                      "original" / (std::string(kHash) + ".jpg");
  EXPECT_EQ(restoring.avatar_url, "file://" + avatar.string());
  std::ifstream file(avatar, std::ios::binary);
  // The length is given because the last byte is zero; without it the string would end after three
  // bytes.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
            std::string("\xff\xd8\xff\0", 4));

  // While connected the status says so, whatever the database says.
  session.on_actor([](XmppActor& actor) {
    // The state is set directly, so no stream or server takes part.
    actor.set_state(State{State::Connected{ConnectedSession{.bare_jid = "nurse@status.lit"}}});
  });
  // The second logout empties the stored side again, so the expected status has logged_in alone
  // and no "Connecting..." text.
  ASSERT_EQ(session.send(messages::ForgetSavedProfile{}).value(), SimpleResponse::ok());
  EXPECT_EQ(status(), (messages::SessionStatus{.logged_in = true}));
}

}  // namespace
}  // namespace tessarin_session::actor
