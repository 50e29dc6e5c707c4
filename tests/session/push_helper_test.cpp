// The hand-over between the application and the push helper program, against Prosody with the
// stand-in helper: the helper resumes the stream the application detached and stored in
// sm_state, keeps what arrives meanwhile in push_raw_stanzas, and hands the stream back when
// the application marks its intent to connect (or when it is told to stop), leaving its
// snapshot in sm_state and io.lock free.

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "fixtures/prosody/suite.hpp"
#include "fixtures/push_helper/push_helper.hpp"
#include "proto/data_dirs.hpp"
#include "proto/live_client.hpp"
#include "proto/on_loop.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/sends_test_support.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_proto/sm/resource.hpp"
#include "tessarin_session/actor/owner_lock.hpp"
#include "tessarin_session/actor/test_support.hpp"
#include "xmpp/sasl/crypto.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace tessarin_session::actor {
namespace {
namespace push_helper_test {

using namespace std::chrono_literals;
using tessarin_core::runtime_fs::FileLock;
using tessarin_proto::managed_client::AuthConfig;
using tessarin_proto::test_support::chat;
using tessarin_test::PushHelper;
using tessarin_test::PushHelperOptions;
using tessarin_test::proto::LiveClient;
using tessarin_test::proto::query_text;

constexpr std::string_view kPassword = "helper password";

class PushHelperTest : public tessarin_test::proto::OnLoop<tessarin_test::ProsodySuite> {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  AuthConfig auth(std::string account) {
    auto config =
        block(tessarin_proto::managed_client::load_auth_config(account, std::string(kPassword)));
    if (!config) throw std::runtime_error(config.error().to_string());
    return std::move(*config);
  }

  std::string full_jid(std::string_view account) {
    return std::string(account) + "/" + tessarin_proto::sm::session_resource();
  }

  base::Result<PushHelper> start_helper(std::string account) {
    return PushHelper::start(
        PushHelperOptions::for_server(*server_, std::move(account), std::string(kPassword)),
        work_.path());
  }

  // The account's sm_state row as "previd h".
  std::optional<std::string> sm_row(std::string_view account) {
    return query_text("SELECT previd || ' ' || inbound_h FROM sm_state WHERE account = '" +
                      std::string(account) + "'");
  }

  static bool lock_free() {
    auto lock = FileLock::try_acquire_blocking(tessarin_core::paths::io_lock_path());
    return lock && lock->has_value();
  }

  tessarin_core::test_support::TempDir work_;
};

TEST_F(PushHelperTest, TheHelperResumesTheDetachedStreamKeepsWhatArrivesAndHandsItBack) {
  // The application detaches on suspend and stores the session for the helper.
  std::string alice_jid;
  xmpp::sm::Snapshot stored;
  {
    LiveClient alice(*server_, full_jid("alice@localhost"), auth("alice@localhost"));
    auto online = alice.expect<xmpp::stream::Online>();
    ASSERT_TRUE(online.sm_stream_id);
    alice_jid = online.bound_jid.str();
    xmpp::stream::Detached detached = alice.run(alice->detach_quiet());
    ASSERT_TRUE(detached.snapshot);
    stored = *detached.snapshot;
  }
  block(
      tessarin_proto::sm::store("alice@localhost", {.previd = stored.previd,
                                                    .inbound_h = stored.inbound_h,
                                                    .outbound_h = stored.outbound_h,
                                                    .location = stored.location,
                                                    .max_resume_secs = stored.max_resume_secs,
                                                    .saved_at = tessarin_core::time::now_unix()}));

  auto helper = start_helper("alice@localhost");
  ASSERT_TRUE(helper) << helper.error().to_string();
  ASSERT_TRUE(helper->wait_ready()) << helper->log();
  EXPECT_NE(helper->log().find("online (resumed=true)"), std::string::npos) << helper->log();
  EXPECT_FALSE(lock_free());

  // A peer writes while the helper holds the stream.
  LiveClient bob(*server_, "bob@localhost/desk", auth("bob@localhost"));
  bob.expect<xmpp::stream::Online>();
  ASSERT_TRUE(bob.run(bob->sender.send_stanza(chat("while suspended", alice_jid))));
  std::optional<std::string> row;
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        row = query_text(
            "SELECT uid || '|' || writer || '|' || direction || '|' || is_processed || '|' || "
            "chat_id FROM push_raw_stanzas WHERE account = 'alice@localhost' AND stanza_xml "
            "LIKE '%while suspended%'");
        return row.has_value();
      },
      20s))
      << helper->log();
  const std::string xml = *query_text(
      "SELECT stanza_xml FROM push_raw_stanzas WHERE stanza_xml LIKE '%while suspended%'");
  const std::string uid = "message:" + tessarin_core::runtime_fs::hex_lower(
                                           xmpp::sasl::digest(xmpp::sasl::Hash::Sha256, xml));
  EXPECT_EQ(*row, uid + "|push|incoming|0|bob@localhost");

  // The application wants the stream back: its owner task marks the intent and waits for the
  // lock, which the helper releases once the hand-over is stored. The helper is held still
  // until the owner task says that it waits: it could see the intent and let go before the
  // first attempt otherwise.
  test_support::StandIn session(loop_.executor());
  auto [sender, outbound_queue] = tessarin_proto::transport::XmppSender::channel();
  auto& outbound = outbound_queue;
  base::log::ScopedLogCapture log;
  helper->hold();
  auto owning = std::async(std::launch::async, [&] {
    return rt::test_support::block_on(
        loop_.executor(), acquire_owner_io_lock(outbound, rt::Notify(), session.link, false), 30s);
  });
  const bool waited = rt::test_support::eventually(
      [&] { return log.contains("waiting for io.lock (held by push helper)"); }, 20s);
  helper->release();
  std::optional<OwnerLock> owned = owning.get();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(owned) << helper->log();
  ASSERT_TRUE(helper->wait_exit()) << helper->log();

  // The helper's snapshot of the same session, counting the message it received.
  auto handed_back = block(tessarin_proto::sm::load_raw("alice@localhost"));
  ASSERT_TRUE(handed_back);
  EXPECT_EQ(handed_back->previd, stored.previd);
  EXPECT_GT(handed_back->inbound_h, stored.inbound_h);
  owned.reset();
  EXPECT_TRUE(lock_free());

  // And the application resumes from it.
  LiveClient again(*server_, full_jid("alice@localhost"), auth("alice@localhost"),
                   handed_back->to_snapshot());
  auto back = again.expect<xmpp::stream::Online>();
  EXPECT_TRUE(back.resumed);
  again.run(again->close());
  bob.run(bob->close());
}

TEST_F(PushHelperTest, WithoutAStoredStreamTheHelperBindsOneAndStoresItWhenStopped) {
  ASSERT_EQ(sm_row("carol@localhost"), std::nullopt);
  auto helper = start_helper("carol@localhost");
  ASSERT_TRUE(helper) << helper.error().to_string();
  ASSERT_TRUE(helper->wait_ready()) << helper->log();
  EXPECT_NE(helper->log().find("online (resumed=false)"), std::string::npos) << helper->log();
  EXPECT_FALSE(lock_free());

  ASSERT_TRUE(helper->stop()) << helper->log();
  EXPECT_TRUE(lock_free());
  auto stored = block(tessarin_proto::sm::load_raw("carol@localhost"));
  ASSERT_TRUE(stored) << helper->log();
  EXPECT_FALSE(stored->previd.empty());
  EXPECT_EQ(stored->muc_count, 0u);
}

}  // namespace push_helper_test
}  // namespace
}  // namespace tessarin_session::actor
