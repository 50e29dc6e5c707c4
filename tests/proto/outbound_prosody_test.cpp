// The outbound builders against a real Prosody: what an independent client (slixmpp,
// tests/proto/slixmpp_peer.py) reads of the messages and the presence we build, and what the
// server does with the room join, the self-ping, the blocking commands and the displayed-message
// publication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "../xmpp/client_test_support.hpp"
#include "fixtures/process/process.hpp"
#include "fixtures/prosody/suite.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/inbound/iq.hpp"
#include "tessarin_proto/engine/markers_chat.hpp"
#include "tessarin_proto/engine/markers_mds.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "tessarin_proto/muc_continuation.hpp"
#include "xmpp/xep/0045_multi_user_chat.hpp"
#include "xmpp/xep/0060_pubsub_event.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = tessarin_test::process;
namespace outbound = tessarin_proto::engine::outbound;
namespace markers = tessarin_proto::engine::markers;
using namespace std::chrono_literals;
using nlohmann::json;
using xmpp::test_support::TestClient;

// Checks stanzas from the outbound builders from two sides, what another client parses and what
// the server answers. One server with three accounts serves the whole suite, and each test signs
// in its own clients over direct TLS. Stanzas leave through send, while await_stanza and
// round_trip read a client's received events in order, so waiting for one stanza uses up those
// before it. The first test compares JSON lines printed by a Python peer process; the second takes
// a room, a blocklist and a pubsub node through their steps, each step relying on the state the
// one before left.
constexpr std::string_view kPassword = "wherefore art thou";

class OutboundProsodyTest : public tessarin_test::ProsodySuite {
 protected:
  // googletest calls this once before the first test of the suite, so accounts, rooms and lists
  // that one test leaves on the server are still there for the next.
  static void SetUpTestSuite() { start_server({"alice", "bob", "carol"}, kPassword); }

  // Returns after the Online event has been seen, so the caller can send at once.
  std::unique_ptr<TestClient> sign_in(std::string_view user) {
    auto client = std::make_unique<TestClient>(xmpp::test_support::prosody_config(
        *server_, user, std::string(kPassword), xmpp::negotiation::Transport::DirectTls));
    client->expect<xmpp::stream::Online>();
    return client;
  }

  // An ASSERT leaves just the function it stands in, which must return void. A failed send is
  // therefore recorded here, but the calling test carries on to its next line.
  static void send(TestClient& client, const std::optional<xmpp::Element>& stanza) {
    ASSERT_TRUE(stanza);
    auto sent = client.run(client->sender.send_stanza(*stanza));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  // The next stanza for which `match` holds; the ones before it are collected in `skipped`.
  template <class F>
  static xmpp::Element await_stanza(TestClient& client, F match,
                                    std::vector<xmpp::Element>* skipped = nullptr) {
    // The loop has no limit of its own; how long it waits for a match rests on expect.
    for (;;) {
      auto received = client.expect<xmpp::stream::StanzaReceived>();
      if (match(received.stanza)) return std::move(received.stanza);
      if (skipped) skipped->push_back(std::move(received.stanza));
    }
  }

  // Sends the IQ and returns its answer.
  static xmpp::Element round_trip(TestClient& client, const std::optional<xmpp::Element>& iq) {
    // ASSERT cannot be used in a function that returns a value, so the check is an EXPECT followed
    // by an explicit return of an empty element.
    EXPECT_TRUE(iq);
    if (!iq) return {};
    send(client, iq);
    // The answer is found by this id. A request without one would wait for an id equal to the
    // empty string, which an answer lacking the attribute does not match.
    const std::string id(iq->attr("id").value_or(""));
    // The type is not compared, so an error answer is returned like a result and the caller has to
    // check which it got.
    return await_stanza(
        client, [&](const xmpp::Element& s) { return s.name() == "iq" && s.attr("id") == id; });
  }

  // googletest makes a new fixture object per test, so this is set up before the body changes the
  // typing setting and torn down after the body's locals are gone.
  tessarin_proto::test_support::Isolated isolated_;
};

TEST_F(OutboundProsodyTest, AnIndependentClientReadsWhatWeBuild) {
  // Set before anything is built, because the expectations below read a chat state both from the
  // reply and from a message of its own.
  tessarin_core::settings::set_send_typing_notifications(true);
  const auto features = tessarin_proto::engine::inbound::iq::client_features();
  tessarin_core::test_support::TempDir dir;
  {
    // The inner block closes the stream, so the list is completely on disk before the peer that is
    // given its path starts.
    std::ofstream file(dir.path() / "features");
    for (const auto& f : features) file << f << "\n";
  }
  const fs::path log = dir.path() / "peer.out";
  const std::string bob = "bob@" + std::string(server_->domain()) + "/peer";
  auto pid = process::spawn({"/usr/bin/python3", PEER_SCRIPT, bob, std::string(kPassword),
                             std::string(server_->address()), std::to_string(server_->ports().c2s),
                             server_->ca_file().native(), (dir.path() / "features").native()},
                            log);
  ASSERT_TRUE(pid) << pid.error().to_string();
  // A failing ASSERT returns from the test early; the destructor stops the child process on that
  // path too.
  struct Stop {
    pid_t pid;
    ~Stop() { process::stop(pid, 5s); }
  } stop{*pid};
  // The peer's JSON lines so far.
  auto lines = [&] {
    // The log is read again from the start on each call, so an index keeps meaning the same line
    // as the output grows. Lines that do not begin with a brace, such as Python warnings, are
    // passed over.
    std::vector<json> out;
    std::istringstream in(process::read_text_file(log));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{")) out.push_back(json::parse(line));
    }
    return out;
  };
  // The first JSON line is taken as the sign that the peer is up. Messages to bob's full address
  // sent earlier could find no such session. The line stays at index 0 and is not checked further.
  ASSERT_TRUE(process::wait_for(60s, [&] { return !lines().empty(); }))
      << process::read_text_file(log);

  auto alice = sign_in("alice");
  using tessarin_core::controller::OutgoingMessageContent;
  // The quoted text mixes a CRLF, a plain newline and a newline at the end, to show how the quote
  // is normalised.
  tessarin_core::controller::SendMessageCommand reply{
      .chat_id = tessarin_core::models::ChatId::from_str(bob).value(),
      .local_id = tessarin_core::controller::LocalMessageId::from_string("m-reply").value(),
      .content = {OutgoingMessageContent::Text{.text = "ok 😀"}},
      .reply = {.id = "r1", .text = "a\r\nb\n", .participant = bob}};
  send(*alice, outbound::build_send_message(reply, "alice@localhost", {}));
  send(*alice, outbound::build_reactions_message(bob, false, "r1", {"👍", "🎉"}));
  send(*alice, outbound::build_retraction_message(bob, false, "r1"));
  send(*alice, markers::build_displayed_marker(bob, false, "r1"));
  send(*alice, outbound::build_chat_state_message(bob, false,
                                                  xmpp::xep::chat_states::ChatState::Composing));
  // Nothing here subscribes bob to alice's presence, so a broadcast would not reach him; the added
  // address makes it directed presence.
  auto presence = outbound::build_presence(true, {.status = "On my way", .priority = 5});
  presence.set_attr("to", bob);
  send(*alice, presence);

  // Seven is the readiness line plus the six stanzas sent above. The server keeps the order
  // between two sessions, so got[1] to got[6] follow the order of sending.
  ASSERT_TRUE(process::wait_for(60s, [&] { return lines().size() >= 7; }))
      << process::read_text_file(log);
  const auto got = lines();
  const json null;
  // The carriage return is gone and the final newline adds no empty quoted line.
  EXPECT_EQ(got[1]["body"], "> a\n> b\nok 😀");
  EXPECT_EQ(got[1]["origin_id"], "m-reply");
  EXPECT_EQ(got[1]["reply"], json::array({"r1", bob}));
  // The quote takes positions 0 to 8: "> a" and "> b" with their newlines are four characters
  // each, so the range ends where "ok" begins.
  EXPECT_EQ(got[1]["fallbacks"],
            json::parse(R"([{"for": "urn:xmpp:reply:0", "bodies": [["0", "8", null]]}])"));
  EXPECT_EQ(got[1]["markable"], true);
  EXPECT_EQ(got[1]["receipt_request"], true);
  EXPECT_EQ(got[1]["chat_state"], "active");
  // The expected order is by code point, U+1F389 before U+1F44D, not the order passed to the
  // builder.
  EXPECT_EQ(got[2]["reactions"], json::parse(R"(["r1", ["🎉", "👍"]])"));
  EXPECT_EQ(got[2]["markable"], false);
  EXPECT_EQ(got[3]["retract"], "r1");
  EXPECT_EQ(got[3]["body"], outbound::kRetractionNotice);
  // The 89 is written out, not derived from kRetractionNotice, so a change to the notice may need
  // a new number here.
  EXPECT_EQ(
      got[3]["fallbacks"],
      json::parse(R"([{"for": "urn:xmpp:message-retract:1", "bodies": [["0", "89", null]]}])"));
  EXPECT_EQ(got[4]["displayed"], "r1");
  EXPECT_EQ(got[4]["body"], "");
  EXPECT_EQ(got[5]["chat_state"], "composing");
  EXPECT_EQ(got[5]["body"], "");
  EXPECT_EQ(got[5]["origin_id"], "");
  EXPECT_EQ(got[6]["kind"], "presence");
  EXPECT_EQ(got[6]["hash"], "sha-1");
  // Two nulls would also be equal, which is why the next line separately requires a value.
  EXPECT_EQ(got[6]["ver"], got[6]["computed"]);
  EXPECT_NE(got[6]["ver"], null);
}

TEST_F(OutboundProsodyTest, RoomJoinSelfPingBlockingAndDisplayedPublication) {
  const std::string room = "tower@" + std::string(server_->muc_domain());
  auto alice = sign_in("alice");
  // The first occupant creates the room, opens it and leaves a message in its history.
  send(*alice, outbound::build_muc_join(room, "alice", false, std::nullopt));
  // The self-presence status marks the room's echo of our own join, so alice is an occupant before
  // she configures or writes.
  await_stanza(*alice, [](const xmpp::Element& s) {
    auto user = xmpp::xep::muc::MucUser::first_of(s);
    return s.name() == "presence" && user && user->has_status(xmpp::xep::muc::Status::SelfPresence);
  });
  // An owner form submitted without fields accepts the default settings. A new room can stay
  // locked to others until then, so this has to precede carol's join.
  auto configure = xmpp::make_iq(xmpp::IqType::Set, "cfg").set_attr("to", room);
  configure.append(xmpp::Element("query", "http://jabber.org/protocol/muc#owner")
                       .append(xmpp::Element("x", "jabber:x:data").set_attr("type", "submit")));
  EXPECT_EQ(round_trip(*alice, configure).attr("type"), "result");
  send(*alice, xmpp::test_support::chat(room, "history one").set_attr("type", "groupchat"));
  // A room reflects a message to its sender; seeing it proves the history holds something that
  // carol could have been sent.
  await_stanza(*alice,
               [](const xmpp::Element& s) { return xmpp::test_support::body(s) == "history one"; });

  auto carol = sign_in("carol");
  const tessarin_proto::muc_continuation::MucJoinTarget target{room, "carol"};
  send(*carol,
       tessarin_proto::muc_continuation::build_muc_join_presence(target, true, std::nullopt));
  await_stanza(*carol, [](const xmpp::Element& s) {
    auto user = xmpp::xep::muc::MucUser::first_of(s);
    return s.name() == "presence" && user && user->has_status(xmpp::xep::muc::Status::SelfPresence);
  });
  // Room history is delivered before live messages, so carol's own message serves as an end mark.
  // Once it comes back, any replayed history must already be in `before`, and no timed wait is
  // needed.
  send(*carol, xmpp::test_support::chat(room, "carol here").set_attr("type", "groupchat"));
  std::vector<xmpp::Element> before;
  await_stanza(
      *carol, [](const xmpp::Element& s) { return xmpp::test_support::body(s) == "carol here"; },
      &before);
  for (const auto& s : before)
    EXPECT_NE(xmpp::test_support::body(s), "history one") << xmpp::stream_xml(s);

  // The room answers the self-ping of a joined occupant.
  auto pong =
      round_trip(*carol, tessarin_proto::muc_continuation::build_muc_self_ping("ping1", target));
  // For an occupant who is no longer joined the answer would be an error instead.
  EXPECT_EQ(pong.attr("type"), "result") << xmpp::stream_xml(pong);

  // Blocking and unblocking, read back from the server's list.
  const std::string blocked = "mallory@" + std::string(server_->domain());
  // The id "bl" can be reused because each answer is read before the next request goes out.
  auto list_items = [&] {
    auto list = round_trip(*carol, outbound::build_blocklist_request("bl"));
    std::vector<std::string> jids;
    if (const auto* b = list.child("blocklist", "urn:xmpp:blocking")) {
      for (const auto& item : b->children("item", "urn:xmpp:blocking")) {
        jids.emplace_back(item.attr("jid").value_or(""));
      }
    }
    return jids;
  };
  EXPECT_EQ(round_trip(*carol, outbound::build_block_iq("b1", blocked)).attr("type"), "result");
  EXPECT_THAT(list_items(), ::testing::ElementsAre(blocked));
  EXPECT_EQ(round_trip(*carol, outbound::build_unblock_iq("u1", blocked)).attr("type"), "result");
  EXPECT_THAT(list_items(), ::testing::IsEmpty());

  // The displayed position, published with its options and fetched back.
  auto published = round_trip(*carol, markers::build_mds_publish("p1", room, "stanza-7", room));
  EXPECT_EQ(published.attr("type"), "result") << xmpp::stream_xml(published);
  auto fetched = round_trip(*carol, markers::build_mds_fetch("f1"));
  ASSERT_EQ(fetched.attr("type"), "result") << xmpp::stream_xml(fetched);
  // These pointers lead into `fetched`, which has to outlive them.
  const auto* pubsub = fetched.child("pubsub", "http://jabber.org/protocol/pubsub");
  ASSERT_TRUE(pubsub);
  const auto* items = pubsub->child("items", "http://jabber.org/protocol/pubsub");
  ASSERT_TRUE(items);
  std::vector<markers::MdsRef> refs;
  for (const auto& item : items->children("item", "http://jabber.org/protocol/pubsub")) {
    // The first child is passed on whatever its name; parse_mds_item decides, and an item it
    // rejects is left out of the list.
    const xmpp::Element* payload = item.children().first();
    if (auto ref = markers::parse_mds_item(item.attr("id"), payload)) refs.push_back(*ref);
  }
  EXPECT_THAT(refs, ::testing::ElementsAre(markers::MdsRef{room, "stanza-7"}));
}

}  // namespace
