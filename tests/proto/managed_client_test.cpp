// Sign-in through the managed client against Prosody: SASL 2 with Bind 2, the fast token the
// server issues persisted in the database and used by the next login (and an expired one not
// offered), and a stream-management state stored in sm_state resuming the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "data_dirs.hpp"
#include "fixtures/prosody/suite.hpp"
#include "live_client.hpp"
#include "on_loop.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/db/account.hpp"
#include "tessarin_proto/managed_client_auth.hpp"
#include "tessarin_proto/sm.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0199_ping.hpp"

namespace tessarin_proto::managed_client {
namespace {
namespace managed_client_test {

using namespace std::chrono_literals;
using tessarin_test::proto::database;
using tessarin_test::proto::LiveClient;
using tessarin_test::proto::query_text;
using Sasl2 = xmpp::AuthNegotiation::Sasl2;

// Signs in to one Prosody server shared by the suite, each session through a LiveClient with its
// own event loop, while database calls run on the fixture's loop. auth() turns what the database
// holds for an account into the config of the next client. Each test therefore signs in once,
// stores the token or the stream-management state itself, and checks what a second sign-in makes
// of it. The accounts belong to the whole suite, and bob is used by two of the tests.
constexpr std::string_view kPassword = "correct horse";

class ManagedClientTest : public tessarin_test::proto::OnLoop<tessarin_test::ProsodySuite> {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  AuthConfig auth(std::string account, std::string password = std::string(kPassword)) {
    auto config = block(load_auth_config(std::move(account), std::move(password)));
    // Throws because the gtest ASSERT macros cannot be used in a function that returns a value;
    // the exception ends the test as a failure.
    if (!config) throw std::runtime_error(config.error().to_string());
    return std::move(*config);
  }
};

TEST_F(ManagedClientTest, Sasl2WithBind2PersistsTheFastTokenAndTheNextLoginUsesIt) {
  std::optional<xmpp::xep::fast::CredentialUpdate> update;
  {
    // The inner scope ends the first client and its loop before the second login starts, so the
    // two sessions under the same JID do not overlap.
    LiveClient client(*server_, "alice@localhost/phone", auth("alice@localhost"));
    auto online = client.expect<xmpp::stream::Online>();
    EXPECT_EQ(online.bound_jid.to_bare().str(), "alice@localhost");
    EXPECT_FALSE(online.resumed);
    EXPECT_EQ(online.negotiation.binding, xmpp::AuthNegotiation::Binding::Bind2);
    auto* sasl2 = std::get_if<Sasl2>(&online.negotiation.authentication);
    ASSERT_NE(sasl2, nullptr);
    EXPECT_FALSE(sasl2->fast_token_used);
    // Taken while the client still exists; the copy in update outlives it and is what the test
    // saves below.
    update = client->cells.fast->take();
    client.run(client->close());
  }
  ASSERT_TRUE(update);
  ASSERT_TRUE(std::holds_alternative<xmpp::xep::fast::Credential>(*update));
  const auto issued = std::get<xmpp::xep::fast::Credential>(*update);
  ASSERT_TRUE(block(persist_fast_credential_update("alice@localhost", *update)));
  // In the database only encrypted.
  const auto stored =
      query_text("SELECT fast_token_enc FROM xmpp_auth_profiles WHERE account = 'alice@localhost'");
  ASSERT_TRUE(stored);
  // Searches for the token anywhere in the stored text, so a token wrapped in a longer value would
  // be caught too, which a plain comparison would miss.
  EXPECT_EQ(stored->find(issued.token), std::string::npos);

  // The next login offers the stored token, not the (now wrong) password, also over STARTTLS.
  AuthConfig next = auth("alice@localhost", "not the password");
  ASSERT_TRUE(next.fast_credential);
  EXPECT_EQ(next.fast_credential->token, issued.token);
  LiveClient again(*server_, "alice@localhost/phone", std::move(next), std::nullopt,
                   ConnectionMethod::StartTls);
  // The config carries a wrong password, so reaching Online at all means that the token was
  // accepted.
  auto online = again.expect<xmpp::stream::Online>();
  auto* sasl2 = std::get_if<Sasl2>(&online.negotiation.authentication);
  ASSERT_NE(sasl2, nullptr);
  EXPECT_EQ(sasl2->mechanism, "HT-SHA-256-NONE");
  EXPECT_TRUE(sasl2->fast_token_used);
  again.run(again->close());
}

TEST_F(ManagedClientTest, AnExpiredStoredTokenIsNotOfferedAndThePasswordSignsIn) {
  // A token that would still work on the server, stored as expired.
  std::optional<xmpp::xep::fast::CredentialUpdate> update;
  {
    LiveClient client(*server_, "bob@localhost/phone", auth("bob@localhost"));
    client.expect<xmpp::stream::Online>();
    update = client->cells.fast->take();
    client.run(client->close());
  }
  ASSERT_TRUE(update && std::holds_alternative<xmpp::xep::fast::Credential>(*update));
  const auto& issued = std::get<xmpp::xep::fast::Credential>(*update);
  // Writes the row directly so that the server's own token can be paired with an expiry one second
  // in the past.
  ASSERT_TRUE(block(tessarin_data::db::account::store_fast_credential(
      database(), "bob@localhost", issued.mechanism, issued.token,
      tessarin_core::time::now_unix() - 1)));

  AuthConfig next = auth("bob@localhost");
  EXPECT_FALSE(next.fast_credential);
  LiveClient again(*server_, "bob@localhost/phone", std::move(next));
  auto online = again.expect<xmpp::stream::Online>();
  // Being online is not enough here, since the server would still accept the token. The checks
  // look at which credential was used.
  auto* sasl2 = std::get_if<Sasl2>(&online.negotiation.authentication);
  ASSERT_NE(sasl2, nullptr);
  EXPECT_FALSE(sasl2->fast_token_used);
  EXPECT_NE(sasl2->mechanism, "HT-SHA-256-NONE");
  again.run(again->close());
}

xmpp::Element chat(std::string_view to, std::string_view body) {
  // The body element carries the client namespace, and body_of looks it up under the same one;
  // with another namespace the text would not be found.
  return xmpp::make_message(xmpp::MessageType::Chat)
      .set_attr("to", std::string(to))
      .append(xmpp::Element("body", std::string(xmpp::ns::kClient)).append_text(body));
}

std::string body_of(const xmpp::stream::StanzaReceived& received) {
  // A stanza without a body gives an empty string, so the comparison in the test fails in the
  // ordinary way.
  return received.stanza.child_text("body", xmpp::ns::kClient).value_or("");
}

// Carol signs in, detaches and comes back from the stored row, while bob stays online and sends
// one message before and one during her absence.
TEST_F(ManagedClientTest, AStoredStreamManagementStateResumesTheSession) {
  LiveClient bob(*server_, "bob@localhost/desk", auth("bob@localhost"));
  bob.expect<xmpp::stream::Online>();

  auto carol =
      std::make_unique<LiveClient>(*server_, "carol@localhost/phone", auth("carol@localhost"));
  auto online = carol->expect<xmpp::stream::Online>();
  // Without a stream id the server has not offered a session that can be resumed, and the rest of
  // the test would have no basis.
  ASSERT_TRUE(online.sm_stream_id);
  // The full JID with its resource, so that bob's messages are addressed to this one session and
  // not to the account in general.
  const std::string carol_jid = online.bound_jid.str();
  ASSERT_TRUE(bob.run(bob->sender.send_stanza(chat(carol_jid, "before"))));
  EXPECT_EQ(body_of(carol->expect<xmpp::stream::StanzaReceived>()), "before");

  // The owner task detaches and stores the state, as on suspend.
  xmpp::stream::Detached detached = carol->run((*carol)->detach_quiet());
  // Destroys the client together with its loop, so the next message cannot reach carol live.
  carol.reset();
  ASSERT_TRUE(detached.snapshot);
  const xmpp::sm::Snapshot& snapshot = *detached.snapshot;
  // The counters say how many stanzas each side has handled. "before" was received ahead of the
  // detach, so it is already counted and should not be sent again. Saving the present time makes
  // the row fresh for the load below.
  block(sm::store("carol@localhost", sm::SmState{.previd = snapshot.previd,
                                                 .inbound_h = snapshot.inbound_h,
                                                 .outbound_h = snapshot.outbound_h,
                                                 .location = snapshot.location,
                                                 .max_resume_secs = snapshot.max_resume_secs,
                                                 .saved_at = tessarin_core::time::now_unix()}));
  EXPECT_EQ(query_text("SELECT previd FROM sm_state WHERE account = 'carol@localhost'"),
            snapshot.previd);

  ASSERT_TRUE(bob.run(bob->sender.send_stanza(chat(carol_jid, "while away"))));
  // The server has taken it (and queued it for the hibernating session) once bob's ping is
  // answered.
  auto pong = bob.run(
      bob->iq.request(xmpp::xep::ping::make_ping("", xmpp::Jid::parse("localhost").value()), 10s));
  // Stanzas on one stream are handled in order, so an answer to the later ping means that the
  // earlier message was handled. Without this wait carol could resume first and receive the
  // message live, and the queue would go untested.
  ASSERT_TRUE(pong) << pong.error().to_string();

  // A new process loads the row and resumes from it.
  std::optional<sm::SmState> stored = block(sm::load_resumable("carol@localhost"));
  ASSERT_TRUE(stored);
  LiveClient resumed(*server_, "carol@localhost/phone", auth("carol@localhost"),
                     stored->to_snapshot());
  // Online has to be asked for before the stanza: expect() drops events of other kinds while it
  // waits, so the reverse order would lose this one.
  auto back = resumed.expect<xmpp::stream::Online>();
  EXPECT_TRUE(back.resumed);
  // The same stream id as in the first sign-in shows that the old session went on and no new one
  // was made.
  EXPECT_EQ(back.sm_stream_id, online.sm_stream_id);
  // The stored state does not keep the bound resource: the session is known by its account.
  EXPECT_EQ(back.bound_jid.to_bare().str(), "carol@localhost");
  // The first stanza after resuming must be the one sent during the absence; a repeat of "before"
  // would mean that the received count was not carried over.
  EXPECT_EQ(body_of(resumed.expect<xmpp::stream::StanzaReceived>()), "while away");
  resumed.run(resumed->close());
  bob.run(bob->close());
}

}  // namespace managed_client_test
}  // namespace
}  // namespace tessarin_proto::managed_client
