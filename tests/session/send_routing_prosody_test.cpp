// Outgoing messages through the whole session against Prosody, with independent peers
// (slixmpp): every send from SendMessage through the per-chat send actor and the owner task to
// the peer, once and in order per chat, and confirmed by the server's acknowledgements; an
// OMEMO 2 chat's send handed to the OMEMO engine over the live connection, never sent in clear.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "actor_support.hpp"
#include "base/log_capture.hpp"
#include "fixtures/prosody/tcp_proxy.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_data/http.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"

namespace tessarin_test::session {
namespace {
namespace send_routing_prosody_test {

using proto::query_text;
using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_core::models::ChatId;
using tessarin_session::actor::InboundPipeline;
using tessarin_session::actor::XmppActor;
using tessarin_session::actor::send_scheduler::MessageSendActor;
using tessarin_session::actor::send_scheduler::SendActorLink;
using tessarin_session::actor::test_support::RecordThen;

constexpr std::string_view kAlice = "alice@localhost";

class SendRoutingProsodyTest : public SessionProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  // A session with its per-chat send actor, as the process wires them.
  void wire(SessionHarness& session) {
    auto sends = rt::start<MessageSendActor>(
        session.executor(), rt::Recipient<messages::RequeuePendingSend>(session.address()),
        session.bus());
    ASSERT_TRUE(session.send(messages::SetSendActor{SendActorLink::of(sends)}));
  }

  // A Queued row as the command layer stores it, and its command.
  SendMessageCommand queued(const std::string& to, const std::string& uid, std::int64_t ts) {
    exec_sql(fmt::format(
        "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{}', '{}',"
        " 'plaintext'); INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status,"
        " read_receipt, msg_type, body, ts) VALUES ('{}', '{}', '{}', 1, 'Queued', 'None',"
        " 'Text', '{}', {})",
        kAlice, to, kAlice, uid, to, uid, ts));
    return SendMessageCommand{.chat_id = ChatId::from_str(to).value(),
                              .local_id = LocalMessageId::from_string(uid).value(),
                              .account = std::string(kAlice),
                              .content = {OutgoingMessageContent::Text{.text = uid}},
                              .timestamp = ts};
  }

  static std::vector<std::string> bodies_from(const SlixPeer& peer, std::string_view from) {
    std::vector<std::string> out;
    for (const auto& e : peer.events()) {
      if (e["event"] != "message" || e["type"] != "chat") continue;
      if (!std::string(e["from"]).starts_with(std::string(from) + "/")) continue;
      out.push_back(e["body"]);
    }
    return out;
  }

  static std::string rows(std::string_view like) {
    return query_text(
               fmt::format(
                   "SELECT group_concat(send_status || '/' || read_receipt, ',') FROM (SELECT "
                   "send_status,"
                   " read_receipt FROM messages WHERE account = 'alice@localhost' AND uid LIKE '{}'"
                   " ORDER BY ts)",
                   like))
        .value_or("");
  }
};

TEST_F(SendRoutingProsodyTest, FortyInterleavedSendsAndAPastRunsRowsReachEachPeerOnceInOrder) {
  SlixPeer bob = peer("bob");
  SlixPeer carol = peer("carol");
  // Left Queued by an earlier run of the application.
  queued("bob@localhost", "past-b", 10);
  queued("carol@localhost", "past-c", 10);

  SessionHarness session(reach());
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  // The sweep finds what the earlier run left behind.
  ASSERT_TRUE(session.send(messages::RetrySends{}));
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !bodies_from(bob, kAlice).empty(); }));
  ASSERT_TRUE(carol.wait_for([&](const auto&) { return !bodies_from(carol, kAlice).empty(); }));

  std::vector<std::string> to_bob{"past-b"}, to_carol{"past-c"};
  for (int i = 1; i <= 20; ++i) {
    auto b = queued("bob@localhost", fmt::format("b{:02}", i), 100 + i);
    auto c = queued("carol@localhost", fmt::format("c{:02}", i), 100 + i);
    to_bob.push_back(b.local_id.str());
    to_carol.push_back(c.local_id.str());
    session.post(messages::SendMessage{std::move(b)});
    session.post(messages::SendMessage{std::move(c)});
  }
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return bodies_from(bob, kAlice).size() >= 21; }));
  ASSERT_TRUE(carol.wait_for([&](const auto&) { return bodies_from(carol, kAlice).size() >= 21; }));
  EXPECT_EQ(bodies_from(bob, kAlice), to_bob);
  EXPECT_EQ(bodies_from(carol, kAlice), to_carol);
  // The server's acknowledgements confirm every one of them.
  std::string all_sent;
  for (int i = 0; i < 21; ++i) all_sent += (i ? "," : "") + std::string("None/Sent");
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return rows("%b%") == all_sent && rows("%c%") == all_sent; }, kPatience))
      << rows("%b%") << "\n"
      << rows("%c%");
  bob.quit();
  carol.quit();
}

TEST_F(SendRoutingProsodyTest, AnOmemoTwoChatIsSealedOverTheLiveConnectionOrNotSentAtAll) {
  base::log::ScopedLogCapture logs;
  SlixPeer bob = peer("bob");
  SessionHarness session(reach());
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  auto sealed = queued("bob@localhost", "sealed-secret", 700);
  exec_sql(
      "UPDATE chat_encryption SET mode = 'omemo2' WHERE account = 'alice@localhost' AND chat_id "
      "= 'bob@localhost'");
  ASSERT_TRUE(session.send(messages::SendMessage{sealed}));
  ASSERT_TRUE(rt::test_support::eventually([&] { return rows("sealed-secret") == "Failed/None"; },
                                           kPatience))
      << rows("sealed-secret");
  // The connected session hands the send to the OMEMO engine, which fails here (bob has no
  // devices): the refusal is the engine's, not that of a missing connection.
  EXPECT_TRUE(logs.contains("OMEMO encrypt failed for bob@localhost: "));
  EXPECT_FALSE(logs.contains("not connected; cannot encrypt"));
  // A plaintext message after it closes the check: the failed one would have come first.
  auto after = queued("bob@localhost", "plain-after", 701);
  ASSERT_TRUE(session.send(messages::SendMessage{after}));
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !bodies_from(bob, kAlice).empty(); }));
  EXPECT_EQ(bodies_from(bob, kAlice), std::vector<std::string>{"plain-after"});
  bob.quit();
}

TEST_F(SendRoutingProsodyTest, ASuspensionMidBurstLosesAndRepeatsNothingOnTheResumedStream) {
  SlixPeer bob = peer("bob");
  SessionHarness session(reach());
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  std::vector<SendMessageCommand> burst;
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) {
    burst.push_back(queued("bob@localhost", fmt::format("s{:02}", i), 500 + i));
    ids.push_back(burst.back().local_id.str());
  }
  for (int i = 0; i < 10; ++i) session.post(messages::SendMessage{burst[i]});
  ASSERT_TRUE(session.send(messages::SuspendDisconnect{}));
  // Held while suspended.
  for (int i = 10; i < 20; ++i) session.post(messages::SendMessage{burst[i]});
  ASSERT_TRUE(session.send(messages::SuspendReconnect{}));
  ASSERT_TRUE(wait_for_change(session, "up resumed alice@localhost"));
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return bodies_from(bob, kAlice).size() >= 20; },
                           std::chrono::seconds(kPatience)));
  // A last send closes the burst: a repeat of any of them would have come before it.
  auto last = queued("bob@localhost", "s-last", 600);
  ids.push_back("s-last");
  ASSERT_TRUE(session.send(messages::SendMessage{last}));
  ASSERT_TRUE(bob.wait_for([&](const auto&) {
    auto got = bodies_from(bob, kAlice);
    return std::ranges::find(got, "s-last") != got.end();
  }));
  EXPECT_EQ(bodies_from(bob, kAlice), ids);
  bob.quit();
}

// Asks the session for a pass of its stranded-send sweep, at most every quarter of a second.
class SweepPasses {
 public:
  explicit SweepPasses(SessionHarness& session) : session_(session) {}
  void ask() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    session_.post(messages::RetrySends{});
  }

 private:
  SessionHarness& session_;
  std::chrono::steady_clock::time_point last_{};
};

// The text of attribute `name` of the first element `tag` in `xml`, as slixmpp prints it.
std::string xml_attribute(const std::string& xml, std::string_view tag, std::string_view name) {
  const auto element = xml.find("<" + std::string(tag) + " ");
  if (element == std::string::npos) return {};
  const std::string marker = " " + std::string(name) + "=\"";
  const auto at = xml.find(marker, element);
  if (at == std::string::npos || at > xml.find('>', element)) return {};
  const auto from = at + marker.size();
  return xml.substr(from, xml.find('"', from) - from);
}

TEST_F(SendRoutingProsodyTest, ACutLinkMidBurstLosesNothingAndRepeatsNothingAcknowledged) {
  SlixPeer bob = peer("bob");
  tessarin_test::TcpProxy direct(server_->ports().c2s_direct_tls);
  tessarin_test::TcpProxy starttls(server_->ports().c2s);
  auto through = reach(direct.port());
  through.starttls->endpoint->port = starttls.port();
  SessionHarness session(through);
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));

  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i) {
    auto command = queued("bob@localhost", fmt::format("k{:02}", i), 800 + i);
    ids.push_back(command.local_id.str());
    session.post(messages::SendMessage{std::move(command)});
  }
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return bodies_from(bob, kAlice).size() >= 4; }));
  // What the server has acknowledged before the link dies must never come again.
  const std::string acknowledged = query_text(
                                       "SELECT group_concat(uid, ',') FROM (SELECT uid FROM"
                                       " messages WHERE uid LIKE 'k%' AND send_status = 'None'"
                                       " ORDER BY uid)")
                                       .value_or("");
  direct.cut();
  starttls.cut();
  // A lost link stops the session until it is connected again, as the application does when
  // the network comes back: a fresh bind, the old stream gone with the link.
  ASSERT_TRUE(wait_for_change(session, "down alice@localhost", 2));
  auto reconnect =
      session.send(messages::ConnectAccount{.jid = std::string(kAlice), .force_fresh = true});
  ASSERT_TRUE(reconnect && reconnect->success) << (reconnect ? reconnect->message : "");
  ASSERT_TRUE(wait_for_change(session, "up alice@localhost", 2));
  // The sends waiting behind the cut come back by the stranded-send sweep, one per chat per
  // pass. The session runs it every 10 s; the test asks for the passes (as a resend from the
  // chat does) instead of waiting for that tick.
  SweepPasses sweeps(session);
  ASSERT_TRUE(bob.wait_for(
      [&](const auto&) {
        sweeps.ask();
        auto got = bodies_from(bob, kAlice);
        return std::ranges::all_of(
            ids, [&](const auto& id) { return std::ranges::find(got, id) != got.end(); });
      },
      3 * std::chrono::seconds(kPatience)))
      << ::testing::PrintToString(bodies_from(bob, kAlice)) << "\n"
      << query_text(
             "SELECT group_concat(uid || ':' || send_status || ':' || send_attempts, ',')"
             " FROM messages WHERE uid LIKE 'k%'")
             .value_or("");
  std::string all_sent;
  for (int i = 0; i < 12; ++i) all_sent += (i ? "," : "") + std::string("None/Sent");
  // Copies that reached the peer before the link died but were never acknowledged stay queued
  // until the sweep sends them again, one per chat per pass and with the attempts' back-off.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] {
        sweeps.ask();
        return rows("k%") == all_sent;
      },
      3 * kPatience))
      << rows("k%");

  std::map<std::string, std::vector<std::pair<std::string, std::string>>> copies;
  std::vector<std::string> first_arrivals;
  for (const auto& e : bob.events()) {
    if (e["event"] != "message" || e["type"] != "chat") continue;
    if (!std::string(e["from"]).starts_with(std::string(kAlice) + "/")) continue;
    const std::string body = e["body"];
    // Bob's account is shared with the suite's other tests: what they left for him offline
    // may come in beside this burst.
    if (std::ranges::find(ids, body) == ids.end()) continue;
    const std::string xml = e["xml"];
    if (!copies.contains(body)) first_arrivals.push_back(body);
    copies[body].emplace_back(xml_attribute(xml, "message", "id"),
                              xml_attribute(xml, "origin-id", "id"));
  }
  // A fresh bind promises no order: sends queued behind the cut come back by the sweep, one
  // per pass, beside those put back when the link died.
  std::ranges::sort(first_arrivals);
  EXPECT_EQ(first_arrivals, ids);
  for (const auto& [body, seen] : copies) {
    SCOPED_TRACE(body);
    if (acknowledged.find(body) != std::string::npos) {
      EXPECT_EQ(seen.size(), 1u);
    }
    EXPECT_LE(seen.size(), 2u);
    // A copy sent again after its acknowledgement died with the link is the same message.
    for (const auto& copy : seen) {
      EXPECT_EQ(copy, seen.front());
      EXPECT_FALSE(copy.second.empty());
    }
  }
  bob.quit();
}

// A 1 x 1 PNG picture.
constexpr std::uint8_t kPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
    0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST_F(SendRoutingProsodyTest, AnImageGoesUpAndReachesThePeerAsALinkToTheSameBytes) {
  tessarin_data::http::set_extra_trust_anchor(server_->ca_file());
  struct Untrust {
    ~Untrust() { tessarin_data::http::set_extra_trust_anchor({}); }
  } untrust;
  SlixPeer bob = peer("bob");
  SessionHarness session(reach());
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));

  const std::filesystem::path picture = work_.path() / "picture.png";
  std::ofstream(picture, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPicture), sizeof kPicture);
  exec_sql(fmt::format(
      "INSERT OR REPLACE INTO chat_encryption (account, chat_id, mode) VALUES ('{0}',"
      " 'bob@localhost', 'plaintext'); INSERT INTO messages (account, uid, chat_id, is_outgoing,"
      " send_status, read_receipt, msg_type, body, ts) VALUES ('{0}', 'image-1', 'bob@localhost',"
      " 1, 'Queued', 'None', 'Image', '', 700)",
      kAlice));
  OutgoingMessageContent::Image image;
  image.msg_type = tessarin_core::enums::MessageType::Image;
  image.file_path = picture.native();
  ASSERT_TRUE(session.send(messages::SendMessage{
      SendMessageCommand{.chat_id = ChatId::from_str("bob@localhost").value(),
                         .local_id = LocalMessageId::from_string("image-1").value(),
                         .account = std::string(kAlice),
                         .content = {image},
                         .timestamp = 700}}));

  const std::string oob = "<x xmlns=\"jabber:x:oob\"><url>";
  auto link = [&]() -> std::string {
    for (const auto& e : bob.events()) {
      if (e["event"] != "message") continue;
      const std::string xml = e["xml"];
      const auto start = xml.find(oob);
      if (start == std::string::npos) continue;
      const auto from = start + oob.size();
      return xml.substr(from, xml.find("</url>", from) - from);
    }
    return {};
  };
  ASSERT_TRUE(bob.wait_for([&](const auto&) { return !link().empty(); }));
  const std::string url = link();
  EXPECT_TRUE(url.starts_with("https://localhost:")) << url;

  std::vector<std::uint8_t> fetched;
  auto client = tessarin_data::http::Client::build().value();
  auto got = rt::test_support::block_on(session.executor(),
                                        client.get(url, [&](std::span<const std::uint8_t> piece) {
                                          fetched.insert(fetched.end(), piece.begin(), piece.end());
                                          return base::ok();
                                        }));
  ASSERT_TRUE(got) << got.error().error.to_string();
  EXPECT_EQ(fetched, std::vector<std::uint8_t>(std::begin(kPicture), std::end(kPicture)));
  // The server's acknowledgement confirms the row; the echo left that to it.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] {
        return query_text(
                   "SELECT send_status || '/' || read_receipt || '/' || send_attempts FROM"
                   " messages WHERE uid = 'image-1'") == "None/Sent/0";
      },
      kPatience));
  EXPECT_EQ(query_text("SELECT instr(media_meta, '" + url +
                       "') > 0 FROM messages WHERE uid ="
                       " 'image-1'"),
            "1");
  bob.quit();
}

TEST_F(SendRoutingProsodyTest, TheRoomsReflectionConfirmsAGroupSendAndItsCaptionAttachesToIt) {
  SlixPeer carol = peer("carol");
  const std::string hall = "hall@" + std::string(server_->muc_domain());
  const std::string annex = "annex@" + std::string(server_->muc_domain());
  SessionHarness session(reach(), RecordThen{std::make_shared<InboundPipeline>()});
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  share_room(session, carol, hall, kAlice, true);
  share_room(session, carol, annex, kAlice, false);

  // A room not recorded as joined gets nothing: the send is held for it.
  auto held = queued(annex, "to-annex", 200);
  held.is_group = true;
  ASSERT_TRUE(session.send(messages::SendMessage{held}));
  auto held_ids = session.on_actor([&](XmppActor& actor) {
    std::vector<std::string> ids;
    for (const auto& c : actor.muc.queued_room_sends().at(annex)) ids.push_back(c.local_id.str());
    return ids;
  });
  EXPECT_THAT(held_ids, ::testing::ElementsAre("to-annex"));

  exec_sql(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt,"
      " msg_type, body, ts) VALUES ('{}', 'spot', '{}', 1, 'Queued', 'None', 'Location',"
      " 'geo:1,2', 300)",
      kAlice, hall));
  SendMessageCommand spot{
      .chat_id = ChatId::from_str(hall).value(),
      .local_id = LocalMessageId::from_string("spot").value(),
      .account = std::string(kAlice),
      .content = {OutgoingMessageContent::Location{
          .latitude = 1, .longitude = 2, .caption = "over here", .text = "geo:1,2"}},
      .is_group = true};
  ASSERT_TRUE(session.send(messages::SendMessage{spot}));
  auto room_bodies = [&] {
    std::vector<nlohmann::json> found;
    for (const auto& e : carol.events()) {
      if (e["event"] == "message" && e["type"] == "groupchat" && e["from"] == hall + "/alice") {
        found.push_back(e);
      }
    }
    return found;
  };
  ASSERT_TRUE(carol.wait_for([&](const auto&) { return room_bodies().size() >= 2; }));
  // The reflection confirmed the send with the room's stanza id, and the caption names it.
  const std::string stanza_id =
      query_text(
          "SELECT stanza_id FROM messages WHERE account = 'alice@localhost' AND uid ="
          " 'spot' AND send_status = 'None'")
          .value_or("");
  ASSERT_FALSE(stanza_id.empty());
  const auto got = room_bodies();
  EXPECT_EQ(got[0]["body"], "geo:1,2");
  EXPECT_EQ(got[1]["body"], "over here");
  const std::string caption_xml = got[1]["xml"];
  EXPECT_NE(caption_xml.find(stanza_id), std::string::npos) << caption_xml;
  EXPECT_EQ(query_text("SELECT send_status FROM messages WHERE uid = 'to-annex'"), "Queued");
  carol.quit();
}

// The same server without stream management: a write counts as sent once written, and a group
// send waits up to 20 s for its room's reflection.
class SendWithoutStreamManagementTest : public SendRoutingProsodyTest {
 protected:
  static void SetUpTestSuite() {
    start_server({"alice", "carol"}, kPassword, {.stream_management = false});
  }
  // What the earlier suites' server left stored for the account (its stream to resume, its
  // fast-authentication token) means nothing to this one.
  void SetUp() override {
    SendRoutingProsodyTest::SetUp();
    exec_sql("DELETE FROM sm_state; DELETE FROM credentials; DELETE FROM accounts");
  }
};

TEST_F(SendWithoutStreamManagementTest, TheReflectionBeatsTheGroupChecksWindow) {
  base::log::ScopedLogCapture logs;
  // The session's time stands still while it signs in and the room reflects the first send;
  // it moves once, by the window, when both sends wait in theirs.
  rt::test_support::PausedClock clock;
  SlixPeer carol = peer("carol");
  const std::string hall = "quiet@" + std::string(server_->muc_domain());
  SessionHarness session(reach(), RecordThen{std::make_shared<InboundPipeline>()});
  wire(session);
  ASSERT_TRUE(log_in(session, "alice"));
  ASSERT_FALSE(session.on_actor([](XmppActor& a) { return a.connected_session()->sm; }));
  share_room(session, carol, hall, kAlice, true);

  auto reflected = queued(hall, "echoed", 300);
  reflected.is_group = true;
  ASSERT_TRUE(session.send(messages::SendMessage{reflected}));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] { return query_text("SELECT send_status FROM messages WHERE uid = 'echoed'") == "None"; },
      kPatience));
  // A send the room never reflects, driven at the handler after the first one's write: its
  // window ends after the first one's, which the reflection has already closed. It is new, so
  // the sweep leaves it to the window.
  exec_sql(fmt::format(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt,"
      " msg_type, body, ts) VALUES ('{}', 'unechoed', '{}', 1, 'Pending', 'None', 'Text', 'x',"
      " {})",
      kAlice, hall, tessarin_core::time::now_unix()));
  SendMessageCommand unechoed{.chat_id = ChatId::from_str(hall).value(),
                              .local_id = LocalMessageId::from_string("unechoed").value(),
                              .account = std::string(kAlice),
                              .content = {OutgoingMessageContent::Text{.text = "x"}},
                              .is_group = true};
  // A moment after the first one's write, so that the test sees the second window armed.
  clock.advance(std::chrono::milliseconds(1));
  session.post(messages::OutboundTransportSent{
      tessarin_proto::transport::TrackedSend{.command = unechoed, .account = std::string(kAlice)}});
  ASSERT_TRUE(clock.wait_for_deadline(clock.now() + std::chrono::seconds(20)));
  // The first window ends, then the second.
  clock.advance(std::chrono::seconds(20) - std::chrono::milliseconds(1));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return logs.contains("group send confirm timeout chat=" + hall + " temp_id=unechoed");
      },
      kPatience));
  EXPECT_EQ(query_text("SELECT send_status FROM messages WHERE uid = 'unechoed'"), "Queued");
  EXPECT_EQ(query_text("SELECT send_status FROM messages WHERE uid = 'echoed'"), "None");
  EXPECT_FALSE(logs.contains("temp_id=echoed"));
  // Held for its room again.
  EXPECT_TRUE(rt::test_support::eventually([&] {
    return session.on_actor([&](XmppActor& a) { return a.muc.queued_room_sends().contains(hall); });
  }));
  carol.quit();
}

}  // namespace send_routing_prosody_test
}  // namespace
}  // namespace tessarin_test::session
