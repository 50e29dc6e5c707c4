// Encrypted conversations through the whole session against Prosody, with an independent OMEMO
// peer (python-omemo under slixmpp): after login the session publishes its identity, so that
// the peer builds sessions from its bundles, and what the peer writes in OMEMO 2 and legacy
// OMEMO lands once in the database with its state and mode, the chat following the version; in
// a room the writer is found by the occupant the room showed or by the device it wrote from.

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "actor_support.hpp"
#include "crypto/omemo_peer.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/ssn.hpp"
#include "tessarin_session/actor/inbound_pipeline.hpp"
#include "tessarin_session/actor/send_scheduler.hpp"

namespace tessarin_test::session {
namespace {
namespace encryption_prosody_test {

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
  static void SetUpTestSuite() { start_server({"ines", "omar", "pia", "rui", "sam"}, kPassword); }

  void SetUp() override {
    SessionProsodySuite::SetUp();
    auto sends = rt::start<MessageSendActor>(
        session_.executor(), rt::Recipient<messages::RequeuePendingSend>(session_.address()),
        session_.bus());
    ASSERT_TRUE(session_.send(messages::SetSendActor{SendActorLink::of(sends)}));
    ASSERT_TRUE(log_in(session_, "ines"));
  }

  std::string mode_of(std::string_view chat) {
    return "SELECT mode FROM chat_encryption WHERE account = '" + std::string(kInes) +
           "' AND chat_id = '" + std::string(chat) + "'";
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
  // device to encrypt to and sends nothing. To ines unless the request names another address.
  static ::testing::AssertionResult send_to_ines(OmemoPeer& peer, json request) {
    request["cmd"] = "send";
    if (!request.contains("to")) request["to"] = std::string(kInes);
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

  // An envelope stamped ten minutes away from its delivery is kept, flagged. (The edge of the
  // tolerance is the unit test's: here the stamp is taken before the peer's device-list fetches,
  // which on a loaded machine take seconds.)
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "skewed"}, {"sce_skew", 600}}));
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

TEST_F(SessionEncryptionTest, OpeningAChatChoosesItsModeAndAHeldMessageGoesOutOnce) {
  // Contacts with devices of both versions. They sign in first: the session answers the new
  // devices for a moment (omar's chat can turn legacy again), which the steps below outlast
  // before the modes are cleared.
  peer_device("omar");
  peer_device("rui");
  // A contact without OMEMO devices who shares its presence, so that its server answers for
  // its nodes.
  SlixPeer pia = peer("pia");
  session_.on_actor([](XmppActor& actor) {
    ASSERT_TRUE(actor.conn.sender->send_stanza(
        xmpp::Element::parse(
            "<presence xmlns='jabber:client' to='pia@localhost' type='subscribe'/>")
            .value()));
  });
  // Approved once its presence reaches the session.
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return std::ranges::any_of(session_.route().routed(), [](const auto& r) {
          return r.xml.starts_with("<presence") &&
                 r.xml.find("from=\"pia@localhost/") != std::string::npos;
        });
      },
      kPatience));
  // Written before the chat had a mode: held until it has one.
  exec_sql(
      "INSERT INTO messages (account, uid, chat_id, is_outgoing, send_status, read_receipt,"
      " msg_type, body, ts) VALUES ('ines@localhost', 'held-1', 'pia@localhost', 1, 'Queued',"
      " 'None', 'Text', 'held-1', 50)");
  ASSERT_TRUE(session_.send(messages::SendMessage{
      SendMessageCommand{.chat_id = ChatId::from_str("pia@localhost").value(),
                         .local_id = LocalMessageId::from_string("held-1").value(),
                         .account = std::string(kInes),
                         .content = {OutgoingMessageContent::Text{.text = "held-1"}},
                         .timestamp = 50}}));
  // Chats that earlier messages decided are undecided again.
  exec_sql("DELETE FROM chat_encryption WHERE account = 'ines@localhost'");

  struct OpenCase {
    std::string chat;
    bool omemo2_enabled;
    std::string mode;
    std::string state;
  };
  const OpenCase cases[] = {
      {"pia@localhost", true, "plaintext", "disabled"},
      {std::string(kOmar), true, "omemo2", "active"},
      // Both versions published, OMEMO 2 not allowed: legacy OMEMO.
      {"rui@localhost", false, "omemo_legacy", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    tessarin_core::settings::set_use_omemo2(c.omemo2_enabled);
    session_.post(messages::AutoDetectEncryptionOnOpen{ChatId::from_str(c.chat).value()});
    EXPECT_TRUE(becomes(mode_of(c.chat), c.mode));
    EXPECT_TRUE(session_.wait_for_events(
        [&](const EventRecord& r) {
          for (const auto& changed : r.of<events::ChatEncryptionChanged>()) {
            if (changed.update.chat_id == c.chat) {
              return changed.update.mode == c.mode && changed.update.state == c.state;
            }
          }
          return false;
        },
        kPatience));
  }
  // The live notice for the device-less contact.
  EXPECT_TRUE(session_.wait_for_events(
      [](const EventRecord& r) {
        return std::ranges::any_of(r.of<events::MessageReceived>(), [](const auto& e) {
          return e.message.chat_id.str() == "pia@localhost" &&
                 e.message.text ==
                     "Encryption remains off. No OMEMO devices were found for this contact.";
        });
      },
      kPatience));

  // The chat has its mode: the held message goes out, once however often sends are retried.
  const auto held_bodies = [&] {
    std::size_t count = 0;
    for (const auto& e : pia.events()) {
      if (e["event"] == "message" && e.value("body", "") == "held-1") ++count;
    }
    return count;
  };
  ASSERT_TRUE(session_.send(messages::RetrySends{}));
  ASSERT_TRUE(pia.wait_for([&](const auto&) { return held_bodies() >= 1; }));
  ASSERT_TRUE(session_.send(messages::RetrySends{}));
  ASSERT_TRUE(
      becomes("SELECT read_receipt FROM messages WHERE account = 'ines@localhost' AND"
              " uid = 'held-1'",
              "Sent"));
  EXPECT_EQ(held_bodies(), 1u);
  pia.quit();
}

// The negotiation messages the peer received from the session, parsed.
std::vector<xmpp::xep::ssn::SsnStanza> negotiation_messages(const SlixPeer& peer) {
  std::vector<xmpp::xep::ssn::SsnStanza> found;
  for (const auto& e : peer.events()) {
    if (e["event"] != "message") continue;
    auto stanza = xmpp::Element::parse(e["xml"].get<std::string>());
    if (!stanza) continue;
    if (auto parsed = xmpp::xep::ssn::parse(*stanza)) found.push_back(std::move(*parsed));
  }
  return found;
}

TEST_F(SessionEncryptionTest, AContactWhoSeesOurPresenceAgreesOnTheModeAndIsAnswered) {
  namespace ssn = xmpp::xep::ssn;
  tessarin_core::settings::set_preferred_encryption(
      tessarin_core::enums::ChatEncryptionMode::Omemo2);
  tessarin_core::settings::set_use_omemo2(true);
  const std::string sam_jid = "sam@localhost";
  SlixPeer sam = peer("sam", {{"features", json::array({"urn:xmpp:ssn"})}, {"bodiless", true}});
  // Each side sees the other's presence.
  sam.subscribe(std::string(kInes));
  ASSERT_TRUE(rt::test_support::eventually(
      [&] {
        return std::ranges::any_of(session_.route().routed(), [](const auto& r) {
          return r.xml.find("type=\"subscribe\"") != std::string::npos;
        });
      },
      kPatience));
  session_.on_actor([&](XmppActor& actor) {
    for (const char* type : {"subscribed", "subscribe"}) {
      ASSERT_TRUE(actor.conn.sender->send_stanza(
          xmpp::Element::parse("<presence xmlns='jabber:client' to='" + sam_jid + "' type='" +
                               type + "'/>")
              .value()));
    }
  });
  ASSERT_TRUE(sam.wait_for([](const auto& events) {
    return std::ranges::any_of(events, [](const auto& e) {
      return e["event"] == "presence" &&
             e["from"].template get<std::string>().starts_with("ines@localhost/");
    });
  }));
  // What the roster and the chat state store of the contact: both subscriptions, and the
  // presence of its resource (no capabilities hash: the session asks the resource itself what it
  // supports).
  exec_sql(
      "INSERT OR REPLACE INTO roster (account, jid, subscription) VALUES"
      " ('ines@localhost', '" +
      sam_jid + "', 'both')");
  std::string resource;
  for (const auto& e : sam.events()) {
    if (e["event"] == "online") {
      resource = std::string(xmpp::Jid::parse(e["jid"].get<std::string>()).value().resource());
    }
  }
  exec_sql(
      "INSERT INTO contact_presence (account, jid, resource, status) VALUES"
      " ('ines@localhost', '" +
      sam_jid + "', '" + resource + "', 'online')");

  // Opening the chat offers a negotiation; the peer accepts OMEMO 2.
  session_.post(messages::AutoDetectEncryptionOnOpen{ChatId::from_str(sam_jid).value()});
  ASSERT_TRUE(sam.wait_for([&](const auto&) { return !negotiation_messages(sam).empty(); }));
  const auto first = negotiation_messages(sam)[0];
  const auto* request = std::get_if<ssn::SsnStanza::Request>(&first.value);
  ASSERT_TRUE(request);
  sam.send_raw(
      {tessarin_proto::ssn::build_response(
           xmpp::Jid::parse(kInes).value(), request->thread,
           ssn::SsnAgreement{ssn::SsnSecurity::EndToEndEncryption, ssn::SsnOmemoVersion::Omemo2})
           .to_string()});
  ASSERT_TRUE(sam.wait_for([&](const auto&) { return negotiation_messages(sam).size() >= 2; }));
  EXPECT_EQ(negotiation_messages(sam)[1],
            (ssn::SsnStanza{ssn::SsnStanza::Completion{request->thread, true}}));
  EXPECT_TRUE(becomes(mode_of(sam_jid), "omemo2"));
  EXPECT_TRUE(becomes(ines_sql("count(*)", "chat_id = '" + sam_jid +
                                               "' AND body = 'Encryption was set automatically to"
                                               " Modern (OMEMO 2).'"),
                      "1"));

  // The peer's own offer is answered from the chosen mode, which stays.
  const ssn::SsnThread theirs{"sam-thread", std::nullopt};
  sam.send_raw(
      {tessarin_proto::ssn::build_request(xmpp::Jid::parse(kInes).value(), theirs,
                                          ssn::SsnOffer{{ssn::SsnSecurity::EndToEndEncryption},
                                                        {ssn::SsnOmemoVersion::OmemoLegacy}})
           .to_string()});
  ASSERT_TRUE(sam.wait_for([&](const auto&) { return negotiation_messages(sam).size() >= 3; }));
  EXPECT_EQ(negotiation_messages(sam)[2],
            (ssn::SsnStanza{ssn::SsnStanza::Response{
                theirs,
                {ssn::SsnAnswer::Accepted{
                    {ssn::SsnSecurity::EndToEndEncryption, ssn::SsnOmemoVersion::OmemoLegacy}}}}}));
  EXPECT_TRUE(becomes(ines_sql("count(*)", "chat_id = '" + sam_jid +
                                               "' AND body = 'sam@localhost suggested encryption"
                                               " settings for this chat. It stays Modern (OMEMO"
                                               " 2).'"),
                      "1"));
  EXPECT_EQ(query_text(mode_of(sam_jid)), "omemo2");
  sam.quit();
}

TEST_F(SessionEncryptionTest, WhatTheAccountsOtherDeviceWritesLandsOnceAsOurs) {
  peer_device("omar");
  // Another device of the account, which encrypts for the account's devices too.
  peers_.push_back(std::make_unique<OmemoPeer>(work_.path() / "ines-other.log"));
  OmemoPeer& other = *peers_.back();
  other.request({{"cmd", "connect"},
                 {"jid", std::string(kInes) + "/other"},
                 {"password", kPassword},
                 {"host", std::string(server_->address())},
                 {"port", server_->ports().c2s},
                 {"ca_file", server_->ca_file().string()}});
  // Our copy comes back as a sent carbon.
  other.request({{"cmd", "send"},
                 {"ns", kTwo},
                 {"to", std::string(kOmar)},
                 {"body", "from my other device"},
                 {"id", "carbon-1"}});
  ASSERT_TRUE(
      becomes(ines_sql("count(*)", "uid = 'carbon-1' OR body = 'from my other device'"), "1"));
  EXPECT_EQ(query_text(ines_sql("chat_id || ':' || is_outgoing || ':' || encryption_mode",
                                "body = 'from my other device'")),
            "omar@localhost:1:omemo2");
}

// The real JIDs the session learnt for room occupants from the devices they wrote from.
class OccupantJidRecorder : public rt::Actor<OccupantJidRecorder> {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> recorded;
  };
  explicit OccupantJidRecorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void handle(messages::RecordOccupantRealJid m, Context&) {
    std::lock_guard lock(seen_->mutex);
    seen_->recorded.push_back(m.room + "/" + m.nick + " " + m.real_jid);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

TEST_F(SessionEncryptionTest, RoomMessagesLandOnceByTheirSendersRealJid) {
  const std::string muc(server_->muc_domain());
  const std::string open_room = "open-house@" + muc;    // shows everyone's real JID
  const std::string masked_room = "masquerade@" + muc;  // shows them to moderators only
  auto seen = std::make_shared<OccupantJidRecorder::Seen>();
  auto recorder = rt::start<OccupantJidRecorder>(session_.executor(), seen);
  session_.on_actor([recorder](XmppActor& actor) {
    actor.inbound_recipients.occupant_real_jid =
        recorder.recipient<messages::RecordOccupantRealJid>();
  });
  // Sam owns both rooms; the session is an ordinary occupant of each, as "alice".
  SlixPeer sam = peer("sam");
  share_room(session_, sam, open_room, kInes, true);
  ASSERT_TRUE(sam.show_real_jids(open_room));
  share_room(session_, sam, masked_room, kInes, true);

  OmemoPeer& omar = peer_device("omar");
  OmemoPeer& pia = peer_device("pia");
  const auto occupant = [&](const std::string& room, const std::string& nick) {
    return "SELECT coalesce(real_jid, '-') FROM muc_occupants WHERE account = '" +
           std::string(kInes) + "' AND room_jid = '" + room + "' AND nick = '" + nick + "'";
  };
  omar.request({{"cmd", "join"}, {"room", open_room}, {"nick", "omar"}});
  ASSERT_TRUE(becomes(occupant(open_room, "omar"), std::string(kOmar)));
  omar.request({{"cmd", "join"}, {"room", masked_room}, {"nick", "domino"}});
  pia.request({{"cmd", "join"}, {"room", masked_room}, {"nick", "stranger"}});
  ASSERT_TRUE(becomes(occupant(masked_room, "domino"), "-"));
  ASSERT_TRUE(becomes(occupant(masked_room, "stranger"), "-"));

  const auto to_room = [](const std::string& room, std::string_view ns, const std::string& body,
                          const std::string& id) {
    return json{{"ns", ns},     {"to", room}, {"type", "groupchat"}, {"recipients", {kInes}},
                {"body", body}, {"id", id}};
  };
  const auto row = [](const std::string& id) {
    return ines_sql(
        "chat_id || ':' || encryption_state || ':' || encryption_mode || ':' ||"
        " is_outgoing || ':' || body",
        "uid = '" + id + "'");
  };
  const auto announced = [&](const std::string& body) {
    std::vector<tessarin_core::models::XmppMessage> found;
    for (const auto& e : session_.events().of<events::MessageReceived>()) {
      if (e.message.text == body) found.push_back(e.message);
    }
    return found;
  };
  // Each case's row, and its one announcement naming the sender's real JID.
  const auto lands = [&](const std::string& room, std::string_view ns, const std::string& body,
                         const std::string& id, const std::string& mode) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(send_to_ines(omar, to_room(room, ns, body, id)));
    ASSERT_TRUE(becomes(row(id), room + ":Encrypted:" + mode + ":0:" + body));
    EXPECT_TRUE(becomes(mode_of(room), mode));
    ASSERT_TRUE(session_.wait_for_events(
        [&](const EventRecord&) { return !announced(body).empty(); }, kPatience));
    const auto messages = announced(body);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].real_sender_jid);
    EXPECT_EQ(messages[0].real_sender_jid->str(), kOmar);
    EXPECT_EQ(messages[0].chat_id.str(), room);
  };

  // (1) By the occupant the room showed with its real JID, in both versions.
  lands(open_room, kTwo, "to the house", "oh1", "omemo2");
  lands(open_room, kLegacy, "to the house, old style", "oh2", "omemo_legacy");
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->recorded.empty());
  }

  // (2) By the device id: the masked room hides omar's JID, but the member list names him and
  // the session knows his device from his device lists, fetched when he first wrote.
  exec_sql("INSERT OR IGNORE INTO muc_members (account, room_jid, member_jid) VALUES ('" +
           std::string(kInes) + "', '" + masked_room + "', '" + std::string(kOmar) + "')");
  for (std::string_view ns : {kTwo, kLegacy}) {
    ASSERT_TRUE(becomes("SELECT count(*) > 0 FROM omemo_devices WHERE account = '" +
                            std::string(kInes) + "' AND contact_jid = '" + std::string(kOmar) +
                            "' AND namespace = '" + std::string(ns) + "'",
                        "1"));
  }
  lands(masked_room, kTwo, "behind the mask", "mq1", "omemo2");
  lands(masked_room, kLegacy, "behind the old mask", "mq2", "omemo_legacy");
  {
    std::lock_guard lock(seen->mutex);
    const std::string learnt = masked_room + "/domino " + std::string(kOmar);
    EXPECT_EQ(seen->recorded, (std::vector<std::string>{learnt, learnt}));
  }

  // (3) Nobody the session can tell: no row, one notice.
  const std::string notice =
      ines_sql("count(*)", "chat_id = '" + masked_room +
                               "' AND uid = 'omemo-decryption-failure:px1' AND body LIKE"
                               " '%unknown OMEMO sender identity.%'");
  ASSERT_TRUE(send_to_ines(pia, to_room(masked_room, kTwo, "who am I", "px1")));
  ASSERT_TRUE(becomes(notice, "1"));
  EXPECT_EQ(query_text(ines_sql("count(*)", "uid = 'px1' OR body = 'who am I'")), "0");

  // Delivered again (the same ids, encrypted anew): nothing is added. The worker takes the
  // messages in order, so once the last one is stored the others have been handled.
  ASSERT_TRUE(send_to_ines(omar, to_room(open_room, kTwo, "to the house again", "oh1")));
  ASSERT_TRUE(send_to_ines(omar, to_room(masked_room, kTwo, "behind the mask again", "mq1")));
  ASSERT_TRUE(send_to_ines(pia, to_room(masked_room, kTwo, "who am I again", "px1")));
  lands(masked_room, kTwo, "after all that", "mq3", "omemo2");
  EXPECT_EQ(query_text(row("oh1")), open_room + ":Encrypted:omemo2:0:to the house");
  EXPECT_EQ(query_text(row("mq1")), masked_room + ":Encrypted:omemo2:0:behind the mask");
  EXPECT_EQ(query_text(ines_sql("count(*)", "body LIKE '%again'")), "0");
  for (const char* body : {"to the house again", "behind the mask again"}) {
    EXPECT_TRUE(announced(body).empty()) << body;
  }
  EXPECT_EQ(query_text(notice), "1");
  EXPECT_EQ(query_text(ines_sql("count(*)", "uid = 'px1' OR body LIKE 'who am I%'")), "0");
  sam.quit();
}

TEST_F(SessionEncryptionTest, TheReceiptForAnEncryptedMessageGoesBackSealed) {
  OmemoPeer& omar = peer_device("omar");
  // Omar's messages, notices left out.
  const std::string theirs =
      ines_sql("count(*)",
               "chat_id = 'omar@localhost' AND is_outgoing = 0 AND uid NOT LIKE 'enc-%' AND"
               " uid NOT LIKE 'omemo-%'");
  const int before = std::stoi(query_text(theirs).value_or("0"));
  ASSERT_TRUE(send_to_ines(
      omar, {{"ns", kTwo}, {"body", "receipt please"}, {"id", "rq1"}, {"receipt", true}}));
  ASSERT_TRUE(becomes(ines_sql("count(*)", "uid = 'rq1'"), "1"));
  // What the peer decrypts: the receipt for that message, inside the OMEMO 2 envelope.
  json read;
  do {
    read = omar.request({{"cmd", "messages"}, {"count", 1}})["messages"].at(0);
  } while (!read.contains("error") && read.dump().find("urn:xmpp:receipts") == std::string::npos);
  EXPECT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read.value("ns", ""), kTwo) << read.dump();
  EXPECT_NE(read.dump().find("rq1"), std::string::npos) << read.dump();

  // The receipt opened a session with the peer's device, which completes it with an empty
  // message (key material only): that stores nothing. The next message shows it was handled.
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "after the keys"}, {"id", "rq2"}}));
  ASSERT_TRUE(becomes(ines_sql("count(*)", "uid = 'rq2'"), "1"));
  EXPECT_EQ(query_text(theirs), std::to_string(before + 2));
}

TEST_F(SessionEncryptionTest, ATrustMessageReachesAVerifiedDeviceSealed) {
  OmemoPeer& omar = peer_device("omar");
  // The session learns the device from its message, and the user verifies it.
  ASSERT_TRUE(send_to_ines(omar, {{"ns", kTwo}, {"body", "know me"}}));
  ASSERT_TRUE(becomes(ines_sql("count(*)", "body = 'know me'"), "1"));
  exec_sql(
      "UPDATE omemo_identities SET trust = 'verified' WHERE account = 'ines@localhost' AND"
      " contact_jid = 'omar@localhost' AND namespace = 'urn:xmpp:omemo:2'");
  std::vector<std::uint8_t> key(33, 0x2a);
  key[0] = 0x05;
  auto sent = session_.send(messages::SendTrustMessage{
      .recipient = std::string(kOmar),
      .claims = {{.subject = "rui@localhost", .identity_key = std::move(key)}}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, messages::SimpleResponse::ok());
  json read;
  do {
    read = omar.request({{"cmd", "messages"}, {"count", 1}})["messages"].at(0);
  } while (!read.contains("error") && read.value("payloads", json::array()).empty());
  EXPECT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read.value("ns", ""), kTwo) << read.dump();
  EXPECT_NE(read.dump().find("rui@localhost"), std::string::npos) << read.dump();
}

TEST_F(SessionEncryptionTest, AContactsSessionsAreRepairedByHand) {
  OmemoPeer& omar = peer_device("omar");
  // A device in the list without a usable bundle is skipped, not a failure of the reset.
  omar.request({{"cmd", "announce_device"}, {"ns", kTwo}, {"device", 4242}});
  const auto omar_jid = xmpp::BareJid::parse(kOmar).value();
  auto reset = session_.send(messages::ResetOmemo2Sessions{omar_jid});
  ASSERT_TRUE(reset);
  EXPECT_TRUE(*reset) << reset->error().to_string();
  auto refreshed = session_.send(messages::RefreshOmemoDevices{std::string(kOmar)});
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed) << refreshed->error().to_string();
  auto retried = session_.send(messages::RetryOmemoFingerprint{std::string(kOmar)});
  ASSERT_TRUE(retried);
  EXPECT_TRUE(*retried) << retried->error().to_string();
}

}  // namespace encryption_prosody_test
}  // namespace
}  // namespace tessarin_test::session
