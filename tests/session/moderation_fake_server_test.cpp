// Moderation against a scripted room server, which can answer what no room of the test Prosody
// does: the request the session sends, and what each answer of the room makes of the reply and
// of the stored message.

#include <future>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/test_support.hpp"
#include "scripted_session.hpp"
#include "xmpp/element.hpp"

namespace tessarin_test::session {
namespace {
namespace moderation_fake_server_test {

using tessarin_core::controller::SimpleResponse;
using tessarin_core::models::ChatId;

constexpr std::string_view kModerator = "romeo@mod.test";
constexpr std::string_view kRoom = "hall@rooms.mod.test";

// Answers the server pings among what the session wrote, so that its liveness probe keeps the
// stream.
void answer_pings(FakeServer& server, const std::string& written) {
  static const std::regex ping(R"re(<iq[^>]*id="([^"]+)"[^>]*><ping xmlns="urn:xmpp:ping"/>)re");
  for (auto it = std::sregex_iterator(written.begin(), written.end(), ping);
       it != std::sregex_iterator(); ++it) {
    ASSERT_TRUE(server.send("<iq type='result' id='" + (*it)[1].str() + "'/>"));
  }
}

// Reads what the session writes up to its next moderation request, and gives that request.
std::optional<xmpp::Element> next_moderation(FakeServer& server) {
  auto head = server.read_until("urn:xmpp:message-moderate:1");
  if (!head) return std::nullopt;
  auto tail = server.read_until("</iq>");
  if (!tail) return std::nullopt;
  answer_pings(server, *head);
  auto request = xmpp::Element::parse(head->substr(head->rfind("<iq")) + *tail);
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::string stored(const std::string& uid) {
  return proto::query_text(
             "SELECT retracted || '/' || retracted_by || '/' || retraction_reason || '/' || body"
             " FROM messages WHERE account = 'romeo@mod.test' AND uid = '" +
             uid + "'")
      .value_or("(no row)");
}

TEST(ModerationFakeServer, EachAnswerOfTheRoomDecidesTheReplyAndWhatIsStored) {
  ConnectableScope connectable;
  auto started = FakeServer::start("mod.test", FakeServer::Tls::Direct);
  ASSERT_TRUE(started) << started.error().to_string();
  FakeServer& server = *started;
  SessionHarness session(scripted_reach(server));
  ASSERT_TRUE(log_in_scripted(session, server, kModerator));

  const std::string error_ns = "urn:ietf:params:xml:ns:xmpp-stanzas";
  struct ModerationCase {
    std::string uid;  // the stored row; its stanza id is "sid-" + uid
    std::optional<std::string> reason;
    std::string answer;  // the room's answer after its id; empty: no request may go out
    SimpleResponse reply;
    std::string stored;
  };
  const ModerationCase cases[] = {
      {"spam", "selling things", "type='result'/>", SimpleResponse::ok(),
       "1/romeo@mod.test/selling things/"},
      {"kept", std::nullopt,
       "type='error'><error type='auth'><forbidden xmlns='" + error_ns + "'/></error></iq>",
       SimpleResponse::failure("You are not allowed to moderate messages in this group"),
       "0/carol/old/kept"},
      // A message id the request cannot carry: nothing goes out (the next request read is the
      // next case's).
      {"", std::nullopt, "", SimpleResponse::failure("invalid moderation target"), "(no row)"},
      {"gone", std::nullopt,
       "type='error'><error type='cancel'><item-not-found xmlns='" + error_ns + "'/></error></iq>",
       SimpleResponse::failure("The server could not find this message"), "0/carol/old/gone"},
      {"slow", std::nullopt,
       "type='error'><error type='wait'><policy-violation xmlns='" + error_ns + "'/><text xmlns='" +
           error_ns + "' xml:lang='en'>  </text><text xmlns='" + error_ns +
           "' xml:lang='fr'> Doucement </text></error></iq>",
       SimpleResponse::failure(" Doucement "), "0/carol/old/slow"},
      // Without a reason the stored one stays.
      {"again", std::nullopt, "type='result'/>", SimpleResponse::ok(), "1/romeo@mod.test/old/"},
  };
  for (const auto& c : cases) {
    if (c.uid.empty()) continue;
    exec_sql(fmt::format(
        "INSERT INTO messages (account, uid, chat_id, sender, is_outgoing, send_status,"
        " read_receipt, msg_type, body, ts, stanza_id, retracted_by, retraction_reason) VALUES"
        " ('{0}', '{2}', '{1}', '{1}/carol', 0, 'None', 'None', 'Text', '{2}', 10, 'sid-{2}',"
        " 'carol', 'old')",
        kModerator, kRoom, c.uid));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto replying = std::async(std::launch::async, [&] {
      return session.send(messages::ModerateMessage{ChatId::from_str(kRoom).value(),
                                                    c.uid.empty() ? "" : "sid-" + c.uid, c.reason});
    });
    if (!c.answer.empty()) {
      auto request = next_moderation(server);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->attr("to"), kRoom);
      EXPECT_EQ(request->attr("type"), "set");
      const xmpp::Element* moderate = request->child("moderate", "urn:xmpp:message-moderate:1");
      ASSERT_NE(moderate, nullptr) << request->to_string();
      EXPECT_EQ(moderate->attr("id"), "sid-" + c.uid);
      EXPECT_TRUE(moderate->has_child("retract", "urn:xmpp:message-retract:1"));
      EXPECT_EQ(moderate->child_text("reason", "urn:xmpp:message-moderate:1"), c.reason);
      const std::string id(request->attr("id").value_or(""));
      ASSERT_TRUE(server.send("<iq from='" + std::string(kRoom) + "' id='" + id + "' " + c.answer));
    }
    EXPECT_EQ(replying.get(), c.reply);
    if (!c.uid.empty()) {
      EXPECT_EQ(stored(c.uid), c.stored);
    }
  }
  // Each moderated message was shown removed, the others not. The bus may deliver the last
  // removal after its reply.
  EXPECT_TRUE(rt::test_support::eventually(
      [&] { return session.events().of<tessarin_proto::events::MessageRetracted>().size() >= 2; }));
  std::vector<std::string> shown;
  for (const auto& e : session.events().of<tessarin_proto::events::MessageRetracted>()) {
    shown.push_back(e.message.id);
  }
  EXPECT_THAT(shown, ::testing::ElementsAre("spam", "again"));
}

}  // namespace moderation_fake_server_test
}  // namespace
}  // namespace tessarin_test::session
