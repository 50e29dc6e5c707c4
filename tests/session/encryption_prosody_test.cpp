// Encrypted conversations through the whole session against Prosody, with an independent OMEMO
// peer (python-omemo under slixmpp): after login the session publishes its identity, so that
// the peer builds sessions from its bundles, and what the peer writes in OMEMO 2 and legacy
// OMEMO lands once in the database with its state and mode, the chat following the version.

#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "crypto/omemo_peer.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"

namespace tessarin_test::session {
namespace {
namespace encryption_prosody_test {

using proto::query_text;
using tessarin_session::actor::InboundPipeline;
using tessarin_session::actor::test_support::RecordThen;
using tessarin_test::omemo_peer::OmemoPeer;
using json = nlohmann::json;
namespace events = tessarin_proto::events;

constexpr std::string_view kInes = "ines@localhost";
constexpr std::string_view kOmar = "omar@localhost";
constexpr std::string_view kTwo = "urn:xmpp:omemo:2";
constexpr std::string_view kLegacy = "eu.siacs.conversations.axolotl";

std::string ines_sql(const std::string& select, const std::string& where) {
  return "SELECT " + select + " FROM messages WHERE account = '" + std::string(kInes) + "' AND " +
         where;
}

class SessionEncryptionTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"ines", "omar", "pia"}, kPassword); }

  void SetUp() override {
    SessionProsodySuite::SetUp();
    ASSERT_TRUE(log_in(session_, "ines"));
  }

  // A device of `name` on the python peer, signed in and published in both versions.
  OmemoPeer& peer_device(std::string_view name) {
    peers_.push_back(std::make_unique<OmemoPeer>(work_.path() / (std::string(name) + ".log")));
    peers_.back()->request({{"cmd", "connect"},
                            {"jid", std::string(name) + "@localhost/peer"},
                            {"password", kPassword},
                            {"host", std::string(server_->address())},
                            {"port", server_->ports().c2s},
                            {"ca_file", server_->ca_file().string()}});
    return *peers_.back();
  }

  // Sends once the session's identity can be found on the server: until then the peer has no
  // device to encrypt to and sends nothing.
  static ::testing::AssertionResult send_to_ines(OmemoPeer& peer, json request) {
    request["cmd"] = "send";
    request["to"] = std::string(kInes);
    std::string last;
    if (rt::test_support::eventually(
            [&] {
              try {
                peer.request(request);
                return true;
              } catch (const std::exception& e) {
                last = e.what();
                return false;
              }
            },
            kPatience)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << last;
  }

  static std::size_t received_events(const EventRecord& record, std::string_view body) {
    return static_cast<std::size_t>(
        std::ranges::count_if(record.of<events::MessageReceived>(),
                              [&](const auto& e) { return e.message.text == body; }));
  }

  std::vector<std::unique_ptr<OmemoPeer>> peers_;
  SessionHarness session_{reach(), RecordThen{std::make_shared<InboundPipeline>()}};
};

TEST_F(SessionEncryptionTest, PeerMessagesLandOnceWithTheirStateAndTheChatFollows) {
  OmemoPeer& omar = peer_device("omar");
  const std::string chat = "chat_id = '" + std::string(kOmar) + "'";
  const std::string mode_sql = "SELECT mode FROM chat_encryption WHERE account = '" +
                               std::string(kInes) + "' AND chat_id = '" + std::string(kOmar) + "'";
  const std::string notices = ines_sql("count(*)", chat + " AND uid LIKE 'enc-change-fb%'");
  // Our own message whose id a contact happens to reuse.
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, ts, is_outgoing, body, origin_id,"
      " send_status, read_receipt, sender, msg_type) VALUES ('ines@localhost', 'mine1',"
      " 'omar@localhost', 5, 1, 'mine', 'mine1', 'None', 'Sent', 'ines@localhost', 'Text')");

  struct Landing {
    std::string ns;
    std::string body;
    std::string id;
    std::string state;
    std::string mode;
    std::string notices;
  };
  const Landing landings[] = {
      {std::string(kTwo), "two one", "t1", "Encrypted", "omemo2", "1"},
      {std::string(kLegacy), "old one", "l1", "Encrypted", "omemo_legacy", "2"},
      {std::string(kLegacy), "old two", "l2", "Encrypted", "omemo_legacy", "2"},
      {std::string(kTwo), "theirs", "mine1", "Encrypted", "omemo2", "3"},
  };
  for (const auto& l : landings) {
    SCOPED_TRACE(l.body);
    ASSERT_TRUE(send_to_ines(omar, {{"ns", l.ns}, {"body", l.body}, {"id", l.id}}));
    ASSERT_TRUE(becomes(ines_sql("encryption_state || ':' || encryption_mode || ':' || is_outgoing",
                                 "body = '" + l.body + "'"),
                        l.state + ":" + l.mode + ":0"));
    EXPECT_TRUE(becomes(mode_sql, l.mode));
    EXPECT_TRUE(becomes(notices, l.notices));
  }
  // Ours stays as it was.
  EXPECT_EQ(query_text(ines_sql("body || ':' || is_outgoing", "uid = 'mine1'")), "mine:1");

  // Delivered again (the same id, encrypted anew): nothing is added. The worker takes the
  // messages in order, so once the next one is stored the repeated one has been handled.
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "two one again"}, {"id", "t1"}}));
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "after"}, {"id", "t3"}}));
  ASSERT_TRUE(becomes(ines_sql("count(*)", "body = 'after'"), "1"));
  EXPECT_EQ(query_text(ines_sql("count(*)", "body LIKE 'two one%'")), "1");

  // An envelope stamped 301 s away from its delivery is kept, flagged.
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "skewed"}, {"sce_skew", 301}}));
  EXPECT_TRUE(becomes(ines_sql("encryption_state", "body = 'skewed'"), "EncryptedTimeMismatch"));

  // An envelope naming someone else cannot be opened: a placeholder and one notice live, the
  // placeholder alone when the message comes late.
  const std::string undecryptable =
      "encryption_state = 'DecryptionError' AND body = '[OMEMO: could not decrypt]' AND uid = ";
  const std::string failure_notices =
      ines_sql("count(*)", chat + " AND uid LIKE 'omemo-decryption-failure:%'");
  ASSERT_TRUE(send_to_ines(
      omar, {{"ns", kTwo}, {"body", "forged"}, {"id", "bad1"}, {"sce_to", "pia@localhost"}}));
  EXPECT_TRUE(becomes(ines_sql("count(*)", undecryptable + "'bad1'"), "1"));
  EXPECT_TRUE(becomes(failure_notices, "1"));
  const std::string stamp = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo},
                                  {"body", "forged late"},
                                  {"id", "bad2"},
                                  {"sce_to", "pia@localhost"},
                                  {"delay", stamp}}));
  EXPECT_TRUE(becomes(ines_sql("count(*)", undecryptable + "'bad2'"), "1"));
  EXPECT_EQ(query_text(failure_notices), "1");

  // Each new message announced once.
  ASSERT_TRUE(session_.wait_for_events(
      [](const EventRecord& r) { return received_events(r, "after") == 1; }, kPatience));
  for (const char* body : {"old one", "old two", "theirs", "after"}) {
    EXPECT_EQ(received_events(session_.events(), body), 1u) << body;
  }
}

}  // namespace encryption_prosody_test
}  // namespace
}  // namespace tessarin_test::session
