/*
 * Checks the client's stream negotiation by playing the server against it in memory, without
 * sockets or real TLS. A test passes a Config to Script, which starts the negotiator, parses the
 * server XML it is fed and queues the resulting actions. The test then takes these in the order
 * they were produced, so even an action of no interest has to be taken before the next one can be
 * seen; this is why some results of text() and sent() are dropped. ScramServer works out the
 * server's side of SCRAM from the password, so proofs are computed and compared rather than
 * canned.
 */
#include "xmpp/negotiation.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "xmpp/negotiation_elements.hpp"
#include "xmpp/sasl/crypto.hpp"
#include "xmpp/sasl/scram.hpp"

namespace {

using namespace xmpp::negotiation;
using xmpp::AuthNegotiation;
using xmpp::Element;
using xmpp::sasl::ChannelBinding;
using xmpp::sasl::Hash;
namespace fast = xmpp::xep::fast;
using SmMode = AuthNegotiation::StreamManagement;

// The root element stays open, so everything fed afterwards is parsed as its child. After a stream
// restart the parser starts anew and this header has to be fed again.
const std::string kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='example.org' id='s1' version='1.0'>";
const std::string kStartTls =
    "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>";
const std::string kUserAgentId = "d4565fa7-4d72-4749-b3d3-740edbf87770";
// A fixed time passed in as Config::now, so that token expiry does not depend on the day the tests
// run.
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
// The same time in milliseconds, as it is expected in the count attribute of <fast/>.
const auto kNowMs = std::to_string(
    std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count());

// The stream prefix is declared in kServerHeader, so this text can only be parsed after that
// header.
std::string features(std::string_view inner) {
  return "<stream:features>" + std::string(inner) + "</stream:features>";
}

std::string legacy_mechanisms(std::initializer_list<std::string_view> names) {
  std::string out = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (auto name : names) out += "<mechanism>" + std::string(name) + "</mechanism>";
  return out + "</mechanisms>";
}

// SASL 2 with the given mechanisms and inline features.
std::string sasl2_offer(std::initializer_list<std::string_view> names,
                        std::string_view inline_features) {
  std::string out = "<authentication xmlns='urn:xmpp:sasl:2'>";
  for (auto name : names) out += "<mechanism>" + std::string(name) + "</mechanism>";
  return out + "<inline>" + std::string(inline_features) + "</inline></authentication>";
}

// Stream management is listed here as something Bind 2 can enable for a new session. Resuming an
// old session within SASL 2 is offered separately, by kInlineSm, and the resumption tests depend
// on that difference.
const std::string kBind2Offer =
    "<bind xmlns='urn:xmpp:bind:0'><inline><feature var='urn:xmpp:carbons:2'/>"
    "<feature var='urn:xmpp:csi:0'/><feature var='urn:xmpp:sm:3'/></inline></bind>";
const std::string kFastOffer =
    "<fast xmlns='urn:xmpp:fast:0'><mechanism>HT-SHA-256-NONE</mechanism>"
    "<mechanism>HT-SHA-256-EXPR</mechanism></fast>";
const std::string kInlineSm = "<sm xmlns='urn:xmpp:sm:3'/>";

const std::string kPostAuthFeatures = features(
    "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><sm xmlns='urn:xmpp:sm:3'/>"
    "<csi xmlns='urn:xmpp:csi:0'/><ver xmlns='urn:xmpp:features:rosterver'/>");

// The starting point of the tests: encrypted from the first byte, with a password but no token, no
// channel-binding callback and no session to resume. Tests modify the returned copy for their own
// case.
Config config(Transport transport = Transport::DirectTls) {
  // The resource "balcony" is what legacy binding asks for, while Bind 2 sends the tag "tessarin"
  // instead, so the bound JID shows which way was taken.
  return Config{.jid = xmpp::FullJid::parse("juliet@example.org/balcony").value(),
                .password = "pencil",
                .fast_credential = std::nullopt,
                .user_agent = {kUserAgentId, "Tessarin", "Phone"},
                .bind2_tag = "tessarin",
                .transport = transport,
                .now = kNow};
}

// A snapshot of a session in which stanzas 6 and 7 were sent and not acknowledged.
xmpp::sm::Snapshot snapshot() {
  // The 5 is the inbound count, sent as h when resuming, and the 7 is the outbound count. The
  // queued stanzas carry their outbound numbers, so a server that reports h='6' has stanza 6 and
  // still misses stanza 7.
  return {"sm-1",
          5,
          7,
          std::nullopt,
          300,
          {{6, "<message id='m6'/>"}, {7, "<message id='m7'/>"}},
          "juliet@example.org/tessarin~x",
          0};
}

// The server's half of a SCRAM exchange, to check the client's proof and answer it.
struct ScramServer {
  Hash hash = Hash::Sha256;
  std::string password = "pencil";
  // The GS2 header, followed by the channel-binding data if there is any. first() compares just
  // the header, since the data is not part of the client's first message; final() expects both
  // together in the c attribute.
  std::string expected_channel = "n,,";
  std::string salt = "NaCl";
  std::uint32_t iterations = 4096;
  // Stored by first() and used by final(), which therefore has to come second. Both sides sign the
  // exact text of the exchange, so the messages are kept as they were sent.
  std::string client_first_bare;
  std::string server_first;

  std::string first(std::string_view client_first) {
    // The bare message begins after the GS2 header, which ends with two commas: in
    // "n,,n=juliet,r=abc" they are found at 1, so the bare message starts at 3.
    const auto bare = client_first.find(",,") + 2;
    EXPECT_EQ(client_first.substr(0, bare), expected_channel.substr(0, bare));
    client_first_bare = client_first.substr(bare);
    // Takes everything after "r=" as the nonce. This relies on the nonce being the last attribute
    // and on a user name without "r=" in it.
    const std::string nonce(client_first_bare.substr(client_first_bare.find("r=") + 2));
    // The server extends the client's nonce with its own part, here the word "server". The salt is
    // sent in base64, but scram_keys later gets it raw.
    server_first = "r=" + nonce + "server,s=" + base::base64::encode(salt) +
                   ",i=" + std::to_string(iterations);
    return server_first;
  }

  // The server-final message, or nothing when the proof is wrong.
  std::optional<std::string> final(std::string_view client_final) {
    // The proof is the last attribute and cannot cover itself, so the signed part of the message
    // ends before ",p=".
    const auto proof_at = client_final.find(",p=");
    const std::string_view without_proof = client_final.substr(0, proof_at);
    // The c attribute repeats the GS2 header and the binding data in base64. Without channel
    // binding it is "c=biws", the encoding of "n,,".
    EXPECT_EQ(without_proof.substr(0, without_proof.find(",r=")),
              "c=" + base::base64::encode(expected_channel));
    const std::string auth_message =
        client_first_bare + "," + server_first + "," + std::string(without_proof);
    const auto keys = xmpp::sasl::scram_keys(hash, password, salt, iterations);
    // The proof is the client key XORed with the client signature. Applying the same signature
    // again, computed from the stored key, gives the client key back; its hash must equal the
    // stored key. With a wrong password the hash differs and no server-final message is made.
    std::string client_key = base::base64::decode(client_final.substr(proof_at + 3)).value();
    const std::string signature = xmpp::sasl::hmac(hash, keys.stored_key, auth_message);
    for (std::size_t i = 0; i < client_key.size(); ++i) client_key[i] ^= signature[i];
    if (xmpp::sasl::digest(hash, client_key) != keys.stored_key) return std::nullopt;
    // The server signature covers the same text with the server key, which lets the client check
    // that the server knows the account's keys too.
    return "v=" + base::base64::encode(xmpp::sasl::hmac(hash, keys.server_key, auth_message));
  }
};

// Drives a negotiator as a socket driver would, with a script for the server.
class Script {
 public:
  // Starting the negotiation queues the first actions, so the client's header is waiting before
  // the test does anything. collect() runs in the constructor body, when the parser and the queue
  // declared after the negotiator exist as well.
  explicit Script(Config config) : negotiator_(std::move(config)) { collect(negotiator_.start()); }

  // One call may complete several elements or none. Each event is handled before the next, so the
  // queue keeps the order in which the server's elements arrived.
  void server(std::string_view xml) {
    for (auto& event : parser_.feed(xml)) collect(negotiator_.handle(std::move(event)));
  }
  void tls_established() { collect(negotiator_.on_tls_established()); }

  // Removes the front action even when it has another type, so a mismatch fails the test but later
  // calls move on to the following action. An empty queue or a mismatch gives T{}, which requires
  // T to be default constructible.
  template <class T>
  T next() {
    EXPECT_FALSE(actions_.empty()) << "no action left";
    if (actions_.empty()) return T{};
    Action action = std::move(actions_.front());
    actions_.pop_front();
    T* value = std::get_if<T>(&action);
    EXPECT_NE(value, nullptr) << "action #" << action.index();
    return value ? std::move(*value) : T{};
  }
  Element sent() { return next<SendElement>().element; }
  std::string text() { return next<SendText>().text; }
  // Takes the final action without going through next(), which would need a default-constructible
  // Online.
  Online online() {
    EXPECT_FALSE(actions_.empty());
    auto* value = actions_.empty() ? nullptr : std::get_if<Online>(&actions_.front());
    EXPECT_NE(value, nullptr);
    Online out = std::move(*value);
    actions_.pop_front();
    return out;
  }
  // True once the test has taken all queued actions; used to show that the negotiator did nothing
  // more than expected.
  bool idle() const { return actions_.empty(); }
  bool finished() const { return negotiator_.finished(); }

  // The stream opening: the server's header and features.
  void open(std::string_view inner) {
    // Takes the client's own header unchecked, so that header must be at the front of the queue.
    // After a restart, the RestartStream action has to be taken first.
    text();
    server(kServerHeader + features(inner));
  }
  // The SASL data of the next element sent, or of a SASL 2 child of it.
  std::string data(std::string_view child = "") {
    // The element leaves the queue here, so a test that also wants its attributes has to use
    // sent() and decode the text itself.
    const Element e = sent();
    const Element* holder = child.empty() ? &e : e.child(child, "urn:xmpp:sasl:2");
    EXPECT_NE(holder, nullptr);
    return holder ? base::base64::decode(holder->text()).value() : "";
  }

 private:
  void collect(std::vector<Action> actions) {
    for (auto& action : actions) {
      // A restarted stream begins with a new XML declaration and root element, which a parser
      // still inside the old document would reject. The reset happens when the action is queued,
      // not when the test takes it, so the parser is ready for the next server() call.
      if (std::holds_alternative<RestartStream>(action)) parser_.reset();
      actions_.push_back(std::move(action));
    }
  }

  Negotiator negotiator_;
  xmpp::StreamParser parser_;
  std::deque<Action> actions_;
};

std::string b64(std::string_view s) {
  return base::base64::encode(s);
}

// The additional data is passed raw and encoded here, whereas the payloads are inserted as
// finished XML. The identity is a full JID when a session was bound or resumed, and a bare one
// when the client is merely authenticated.
std::string sasl2_success(std::string_view additional_data, std::string_view identity,
                          std::string_view payloads) {
  return "<success xmlns='urn:xmpp:sasl:2'><additional-data>" + b64(additional_data) +
         "</additional-data><authorization-identifier>" + std::string(identity) +
         "</authorization-identifier>" + std::string(payloads) + "</success>";
}

// Follows the longest SASL 2 path: STARTTLS, a new stream, SCRAM, and a <success/> that also binds
// the session, enables stream management and delivers a token. The client goes online only with
// the features that come after it.
TEST(Negotiation, StartTlsSasl2Bind2InlineSmAndTokenRequest) {
  Script s(config(Transport::StartTls));
  // No "from" before the stream is encrypted.
  const std::string plain_header = s.text();
  EXPECT_NE(plain_header.find(R"(to="example.org")"), std::string::npos);
  EXPECT_EQ(plain_header.find("from="), std::string::npos);
  // PLAIN is offered next to STARTTLS, and the client still has to ask for TLS first instead of
  // logging in.
  s.server(kServerHeader + features(kStartTls + legacy_mechanisms({"PLAIN"})));
  EXPECT_EQ(s.sent().to_string(), R"(<starttls xmlns="urn:ietf:params:xml:ns:xmpp-tls"/>)");
  s.server("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  s.next<StartTls>();
  // Nothing may be written between the StartTls action and the report that TLS is up, because the
  // handshake owns the connection in that time.
  ASSERT_TRUE(s.idle());

  s.tls_established();
  s.next<RestartStream>();
  EXPECT_NE(s.text().find(R"(from="juliet@example.org")"), std::string::npos);
  // Both kinds of SASL are offered at once. The client takes SASL 2 and picks SCRAM-SHA-256 from
  // it, although SCRAM-SHA-1 is listed first.
  s.server(kServerHeader + features(legacy_mechanisms({"SCRAM-SHA-1", "PLAIN"}) +
                                    sasl2_offer({"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"},
                                                kBind2Offer + kFastOffer + kInlineSm)));

  const Element authenticate = s.sent();
  EXPECT_EQ(authenticate.attr("mechanism"), "SCRAM-SHA-256");
  const Element* agent = authenticate.child("user-agent", "urn:xmpp:sasl:2");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->to_string(),
            R"(<user-agent xmlns="urn:xmpp:sasl:2" id=")" + kUserAgentId +
                R"("><software>Tessarin</software><device>Phone</device></user-agent>)");
  // Without channel binding only the unbound token mechanism can be used later.
  EXPECT_EQ(authenticate.child("request-token", fast::kNs)->attr("mechanism"), "HT-SHA-256-NONE");
  EXPECT_EQ(authenticate.child("bind", "urn:xmpp:bind:0")->to_string(),
            R"(<bind xmlns="urn:xmpp:bind:0"><tag>tessarin</tag>)"
            R"(<enable xmlns="urn:xmpp:sm:3" resume="true"/></bind>)");
  // Inline resumption is offered, but this configuration has no earlier session to resume.
  EXPECT_EQ(authenticate.child("resume", "urn:xmpp:sm:3"), nullptr);

  ScramServer scram;
  const std::string server_first = scram.first(
      base::base64::decode(authenticate.child_text("initial-response", "urn:xmpp:sasl:2").value())
          .value());
  s.server("<challenge xmlns='urn:xmpp:sasl:2'>" + b64(server_first) + "</challenge>");
  auto server_final = scram.final(s.data());
  ASSERT_TRUE(server_final);
  // One element answers everything the client asked for inline, so no bind or enable request
  // follows.
  s.server(sasl2_success(*server_final, "juliet@example.org/tessarin~x",
                         "<bound xmlns='urn:xmpp:bind:0'><enabled xmlns='urn:xmpp:sm:3' "
                         "id='sm-1' resume='true' max='300'/></bound>"
                         "<token xmlns='urn:xmpp:fast:0' expiry='2026-01-22T00:00:00Z' "
                         "token='secret-token:fast-1'/>"));
  // A stanza and an acknowledgement request before the features: counted and answered.
  s.server(
      "<message from='romeo@example.net' to='juliet@example.org/tessarin~x'>"
      "<body>hi</body></message><r xmlns='urn:xmpp:sm:3'/>");
  EXPECT_EQ(s.sent().to_string(), R"(<a xmlns="urn:xmpp:sm:3" h="1"/>)");
  // After <success/> and its acknowledgement the client is still not online: the features of the
  // authenticated stream are outstanding.
  ASSERT_TRUE(s.idle());
  s.server(features(
      "<sm xmlns='urn:xmpp:sm:3'/><csi xmlns='urn:xmpp:csi:0'/>"
      "<limits xmlns='urn:xmpp:stream-limits:0'><max-bytes>10000</max-bytes>"
      "<idle-seconds>600</idle-seconds></limits><ver xmlns='urn:xmpp:features:rosterver'/>"));

  Online online = s.online();
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(online.bound_jid.str(), "juliet@example.org/tessarin~x");
  EXPECT_FALSE(online.resumed);
  EXPECT_FALSE(online.resume_attempted);
  EXPECT_TRUE(online.features.sm);
  EXPECT_TRUE(online.features.csi);
  EXPECT_TRUE(online.features.rosterver);
  EXPECT_EQ(online.features.limits.max_bytes, 10000u);
  EXPECT_EQ(online.features.limits.idle_seconds, 600u);
  ASSERT_EQ(online.features.others.size(), 2u);
  // csi sets its flag above and is also kept as an element, as the first of two entries in others;
  // four features were sent.
  EXPECT_EQ(online.features.others[0].name(), "csi");
  ASSERT_TRUE(online.sm);
  EXPECT_EQ(online.sm->id(), "sm-1");
  // Stream management has been on since the <enabled/> in the success, so the message counts as 1.
  // The <r/> and the features are not stanzas and leave the count alone.
  EXPECT_EQ(online.sm->inbound_h(), 1u);
  EXPECT_EQ(online.sm->snapshot(0)->bound_jid, "juliet@example.org/tessarin~x");
  // The message that came before the end of the negotiation is handed over with the result, so the
  // session can still process it.
  ASSERT_EQ(online.stanzas.size(), 1u);
  EXPECT_EQ(online.negotiation,
            (AuthNegotiation{AuthNegotiation::Sasl2{"SCRAM-SHA-256", false},
                             AuthNegotiation::Binding::Bind2, SmMode::InlineFresh, false}));
  // The token expires on 22 January and kNow is 1 January, which makes 21 days.
  const fast::CredentialUpdate expected_token =
      fast::Credential{"HT-SHA-256-NONE", "secret-token:fast-1", kNow + std::chrono::days(21)};
  EXPECT_EQ(online.fast_update, expected_token);
  // Nothing more is taken once online.
  s.server("<message/>");
  EXPECT_TRUE(s.idle());
}

// Fast-authentication logins over Direct TLS whose connection gives tls-exporter data.
class FastLogin : public ::testing::Test {
 protected:
  // Stands for the keying material of the TLS connection. It enters the proofs of both sides, so
  // client and server must see the same value.
  static constexpr std::string_view kExporter = "EXPORTER-DATA";
  const std::string token = "secret-token:fast-1";

  // The token is valid for one more day and belongs to the exporter-bound mechanism. The callback
  // answers for tls-exporter alone, the one binding that mechanism needs.
  Config token_config() {
    Config c = config();
    c.fast_credential = fast::Credential{"HT-SHA-256-EXPR", token, kNow + std::chrono::days(1)};
    c.channel_binding = [](ChannelBinding type) -> std::optional<std::string> {
      if (type == ChannelBinding::TlsExporter) return std::string(kExporter);
      return std::nullopt;
    };
    return c;
  }
  // The server proves that it knows the token with an HMAC over "Responder" and the exporter data.
  // The client's proof starts with "Initiator" instead, so the two values differ although the key
  // is the same.
  std::string responder() const {
    return xmpp::sasl::hmac(Hash::Sha256, token, "Responder" + std::string(kExporter));
  }
  // Opens the stream and checks the token login the client sends.
  Element login(Script& s) {
    // The token mechanisms come in the FAST offer and not in the list of SASL 2 mechanisms. That
    // list lacks SCRAM-SHA-256, so a fallback to the password shows up as SCRAM-SHA-1.
    s.open(sasl2_offer({"SCRAM-SHA-1", "PLAIN"}, kBind2Offer + kFastOffer));
    Element authenticate = s.sent();
    return authenticate;
  }
};

TEST_F(FastLogin, UsesTheTokenAndTakesItsRenewal) {
  Script s(token_config());
  const Element authenticate = login(s);
  EXPECT_EQ(authenticate.attr("mechanism"), "HT-SHA-256-EXPR");
  // The response is the user name, a NUL and the raw HMAC. The length 7 counts the six letters of
  // "juliet" and the NUL, at which a string built from the bare literal would stop.
  EXPECT_EQ(
      base::base64::decode(authenticate.child_text("initial-response", "urn:xmpp:sasl:2").value()),
      std::string("juliet\0", 7) +
          xmpp::sasl::hmac(Hash::Sha256, token, "Initiator" + std::string(kExporter)));
  EXPECT_EQ(authenticate.child("fast", fast::kNs)->to_string(),
            R"(<fast xmlns="urn:xmpp:fast:0" count=")" + kNowMs + R"("/>)");
  // A login by token asks for no new one; the renewal below is sent by the server on its own.
  EXPECT_EQ(authenticate.child("request-token", fast::kNs), nullptr);

  s.server(sasl2_success(responder(), "juliet@example.org/tessarin~x",
                         "<bound xmlns='urn:xmpp:bind:0'/><token xmlns='urn:xmpp:fast:0' "
                         "expiry='2026-01-22T00:00:00.5Z' token='secret-token:fast-2'/>"));
  s.server(kPostAuthFeatures);
  // Stream management was not enabled inline (the server did not answer it): enabled now.
  EXPECT_EQ(s.sent().to_string(), R"(<enable xmlns="urn:xmpp:sm:3" resume="true"/>)");
  s.server("<enabled xmlns='urn:xmpp:sm:3' id='sm-2' resume='true'/>");
  Online online = s.online();
  EXPECT_EQ(online.negotiation,
            (AuthNegotiation{AuthNegotiation::Sasl2{"HT-SHA-256-EXPR", true},
                             AuthNegotiation::Binding::Bind2, SmMode::StandaloneFresh, false}));
  // The expiry arrives as 00:00:00.5 and is expected without the half second. <token/> names no
  // mechanism, so the renewed credential keeps the one of the login.
  const fast::CredentialUpdate renewed =
      fast::Credential{"HT-SHA-256-EXPR", "secret-token:fast-2", kNow + std::chrono::days(21)};
  EXPECT_EQ(online.fast_update, renewed);
}

TEST_F(FastLogin, RefusedTokenIsDroppedForAPasswordRetry) {
  Script s(token_config());
  login(s);
  s.server(
      "<failure xmlns='urn:xmpp:sasl:2'><not-authorized "
      "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/><text>Token expired</text></failure>");
  // The closing tag is queued before the failure, so the stream is ended on the wire before the
  // caller learns of it.
  EXPECT_EQ(s.text(), "</stream:stream>");
  Failed failed = s.next<Failed>();
  EXPECT_EQ(failed.kind, FailureKind::AuthenticationFailed);
  EXPECT_EQ(failed.condition, "not-authorized");
  // Only the token was refused and the password has not been tried, so a new attempt with it makes
  // sense. The update below tells the caller to forget the token, or the next attempt would fail
  // the same way.
  EXPECT_TRUE(failed.retry_with_password);
  EXPECT_EQ(failed.fast_update, fast::CredentialUpdate(fast::CredentialRemoved{}));
}

TEST_F(FastLogin, ServerThatCannotProveTheTokenIsRefused) {
  Script s(token_config());
  login(s);
  // 32 bytes is the length of a SHA-256 HMAC, so it is the content that gives the server away and
  // not the size.
  s.server(sasl2_success(std::string(32, 'x'), "juliet@example.org/r", ""));
  s.text();
  Failed failed = s.next<Failed>();
  EXPECT_EQ(failed.kind, FailureKind::ServerNotAuthenticated);
  EXPECT_TRUE(failed.is_authentication_error());
  // Here the server failed to prove itself, which trying the password with the same server would
  // not mend.
  EXPECT_FALSE(failed.retry_with_password);
}

TEST_F(FastLogin, ExpiredTokenGivesWayToThePassword) {
  Config c = token_config();
  // The boundary case: a token that expires exactly now already counts as expired.
  c.fast_credential->expiry = kNow;
  Script s(std::move(c));
  const Element authenticate = login(s);
  EXPECT_EQ(authenticate.attr("mechanism"), "SCRAM-SHA-1");
  EXPECT_EQ(authenticate.child("fast", fast::kNs), nullptr);
  // This connection has exporter data, so the new token is requested for the bound mechanism. The
  // STARTTLS test, which has no channel binding, gets HT-SHA-256-NONE from the same offer.
  EXPECT_EQ(authenticate.child("request-token", fast::kNs)->attr("mechanism"), "HT-SHA-256-EXPR");
}

TEST_F(FastLogin, InvalidatedTokenIsRemoved) {
  Config c = token_config();
  c.invalidate_fast_token = true;
  Script s(std::move(c));
  const Element authenticate = login(s);
  // The token is still used for this login, and the same element asks the server to invalidate it.
  // After the success the caller is told to remove its copy.
  EXPECT_EQ(authenticate.child("fast", fast::kNs)->attr("invalidate"), "true");
  s.server(sasl2_success(responder(), "juliet@example.org/tessarin~x",
                         "<bound xmlns='urn:xmpp:bind:0'/>"));
  s.server(features(""));
  EXPECT_EQ(s.online().fast_update, fast::CredentialUpdate(fast::CredentialRemoved{}));
}

TEST(Negotiation, LegacyScramPlusBindSessionAndSmEnable) {
  Config c = config();
  // The client could bind to whichever type it is asked for, so the choice below is decided by the
  // type the server announces.
  c.channel_binding = [](ChannelBinding type) -> std::optional<std::string> {
    return std::string(xmpp::sasl::binding_name(type)) + "-data";
  };
  Script s(std::move(c));
  // The server binds to tls-server-end-point only (XEP-0440).
  s.open(legacy_mechanisms({"SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "PLAIN"}) +
         "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'>"
         "<channel-binding type='tls-server-end-point'/></sasl-channel-binding>");
  const Element auth = s.sent();
  EXPECT_EQ(auth.attr("mechanism"), "SCRAM-SHA-1-PLUS");

  // The third value joins the GS2 header, up to the two commas, with the data that the callback
  // returns for this type.
  ScramServer scram{Hash::Sha1, "pencil", "p=tls-server-end-point,,tls-server-end-point-data"};
  const std::string server_first = scram.first(base::base64::decode(auth.text()).value());
  s.server("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + b64(server_first) +
           "</challenge>");
  auto server_final = scram.final(s.data());
  ASSERT_TRUE(server_final);
  s.server("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + b64(*server_final) +
           "</success>");
  // Legacy SASL requires a new stream after <success/>, and binding is offered in the features of
  // that second stream. SASL 2 continues on the same one.
  s.next<RestartStream>();
  s.open(
      "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
      "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/><sm xmlns='urn:xmpp:sm:3'/>");
  // The client's requests have the fixed ids "bind" and "session"; the results fed below carry the
  // same ids.
  EXPECT_EQ(s.next<SendElement>().xml(),
            R"(<iq type="set" id="bind"><bind xmlns="urn:ietf:params:xml:ns:xmpp-bind">)"
            R"(<resource>balcony</resource></bind></iq>)");
  s.server(
      "<iq type='result' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<jid>juliet@example.org/balcony</jid></bind></iq>");
  // The <session/> feature came without <optional/>, so the client has to send the request and
  // wait for its result before it enables stream management.
  EXPECT_EQ(s.sent().attr("id"), "session");
  s.server("<iq type='result' id='session'/>");
  EXPECT_EQ(s.sent().name(), "enable");
  // Stanzas before <enabled/> are kept but not counted.
  s.server("<presence from='romeo@example.net/orchard'/>");
  s.server("<enabled xmlns='urn:xmpp:sm:3' id='sm-3' resume='1'/>");
  Online online = s.online();
  EXPECT_EQ(online.bound_jid.str(), "juliet@example.org/balcony");
  EXPECT_EQ(online.negotiation,
            (AuthNegotiation{AuthNegotiation::LegacySasl{"SCRAM-SHA-1-PLUS"},
                             AuthNegotiation::Binding::Legacy, SmMode::StandaloneFresh, false}));
  EXPECT_EQ(online.sm->inbound_h(), 0u);
  EXPECT_EQ(online.stanzas.size(), 1u);
  EXPECT_FALSE(online.features.csi);
  EXPECT_EQ(online.fast_update, std::nullopt);
}

TEST(Negotiation, LegacyScramWithAWrongServerSignatureFails) {
  Script s(config());
  s.open(legacy_mechanisms({"SCRAM-SHA-1"}));
  ScramServer scram{Hash::Sha1};
  s.server("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
           b64(scram.first(base::base64::decode(s.sent().text()).value())) + "</challenge>");
  // Takes the client's proof off the queue unchecked, because this test makes up the server's
  // answer instead of computing it.
  s.sent();
  // The server claims success with a signature of the right length for SHA-1, 20 bytes, but with
  // wrong content. The client must not go online on the strength of <success/> alone.
  s.server("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
           b64("v=" + base::base64::encode(std::string(20, 'x'))) + "</success>");
  EXPECT_EQ(s.text(), "</stream:stream>");
  EXPECT_EQ(s.next<Failed>().kind, FailureKind::ServerNotAuthenticated);
}

TEST(Negotiation, LegacyScramRefusesAWeakIterationCount) {
  struct Case {
    std::uint32_t iterations;
    bool refused;
  };
  // 4095 and 4096 lie on either side of the limit, and 1 is the lowest count that still means
  // anything.
  for (const auto& c : {Case{1, true}, Case{4095, true}, Case{4096, false}}) {
    SCOPED_TRACE(c.iterations);
    Script s(config());
    s.open(legacy_mechanisms({"SCRAM-SHA-1"}));
    ScramServer scram{Hash::Sha1};
    // Has to be set before first() is called, which writes the count into the server's first
    // message.
    scram.iterations = c.iterations;
    s.server("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
             b64(scram.first(base::base64::decode(s.sent().text()).value())) + "</challenge>");
    if (!c.refused) {
      // The proof goes out.
      EXPECT_TRUE(s.sent().is("response", "urn:ietf:params:xml:ns:xmpp-sasl"));
      continue;
    }
    // The stream is closed right after the challenge: no <response/> is queued, so no proof
    // computed with a low count reaches the server.
    EXPECT_EQ(s.text(), "</stream:stream>");
    Failed failed = s.next<Failed>();
    EXPECT_EQ(failed.kind, FailureKind::ServerNotAuthenticated);
    EXPECT_TRUE(failed.is_authentication_error());
    EXPECT_NE(failed.message().find("server's SCRAM iteration count " +
                                    std::to_string(c.iterations) + " is below the minimum of 4096"),
              std::string::npos)
        << failed.message();
  }
}

TEST(Negotiation, WrongPasswordSurfacesTheCondition) {
  Script s(config());
  s.open(legacy_mechanisms({"PLAIN"}));
  // PLAIN sends an empty authorization identity, the user name and the password, divided by NULs.
  // The length is 1 + 6 + 1 + 6 = 14 and has to be given because the literal starts with a NUL.
  EXPECT_EQ(base::base64::decode(s.sent().text()), std::string("\0juliet\0pencil", 14));
  s.server(
      "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
      "<text xml:lang='en'>Invalid username or password</text></failure>");
  EXPECT_EQ(s.text(), "</stream:stream>");
  Failed failed = s.next<Failed>();
  EXPECT_EQ(failed.kind, FailureKind::AuthenticationFailed);
  EXPECT_TRUE(failed.is_authentication_error());
  // The message joins the kind of failure, the condition and the server's own text, so the user
  // can read the reason the server gave.
  EXPECT_EQ(failed.message(), "authentication error: not-authorized: Invalid username or password");
  EXPECT_TRUE(s.finished());
}

TEST(Negotiation, RefusesToAuthenticateWithoutTls) {
  Script s(config(Transport::StartTls));
  // The features lack <starttls/> although the transport depends on it. Both SASL offers are there
  // as a temptation, and the client must use neither.
  s.open(legacy_mechanisms({"PLAIN", "SCRAM-SHA-1"}) + sasl2_offer({"PLAIN"}, ""));
  EXPECT_EQ(s.text(), "</stream:stream>");
  Failed failed = s.next<Failed>();
  EXPECT_EQ(failed.kind, FailureKind::TlsUnavailable);
  // The password was not judged by the server, so a caller must not treat this like a wrong one.
  EXPECT_FALSE(failed.is_authentication_error());
  EXPECT_TRUE(s.idle());  // nothing was sent in the clear
}

TEST(Negotiation, EndsOnStreamErrorsAndBrokenStreams) {
  {
    Script s(config());
    s.text();
    // A stream error may come in place of the features, before any login has begun. Its condition
    // becomes part of the failure message.
    s.server(kServerHeader +
             "<stream:error><host-unknown "
             "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    s.text();
    Failed failed = s.next<Failed>();
    EXPECT_EQ(failed.message(), "stream error: host-unknown");
  }
  {
    Script s(config(Transport::StartTls));
    s.open(kStartTls);
    s.sent();
    // The server offered STARTTLS but then refuses it, which is reported apart from not offering
    // it at all.
    s.server("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    s.text();
    EXPECT_EQ(s.next<Failed>().kind, FailureKind::TlsRefused);
  }
  {
    Script s(config());
    // The one mechanism on offer is not one the client uses, so it gives up without sending
    // <auth/>.
    s.open(legacy_mechanisms({"DIGEST-MD5"}));
    s.text();
    EXPECT_EQ(s.next<Failed>().kind, FailureKind::NoMechanism);
  }
  {
    Script s(config());
    s.text();
    // The end tag does not match <unclosed>, so the parser fails. The client first tells the
    // server why with a stream error, then closes its stream, then reports the failure.
    s.server(kServerHeader + "<stream:features><unclosed></stream:features>");
    EXPECT_EQ(s.sent().to_string(),
              R"(<error xmlns="http://etherx.jabber.org/streams"><not-well-formed )"
              R"(xmlns="urn:ietf:params:xml:ns:xmpp-streams"/></error>)");
    s.text();
    EXPECT_EQ(s.next<Failed>().kind, FailureKind::ProtocolError);
  }
  {
    Script s(config());
    s.open(legacy_mechanisms({"PLAIN"}));
    s.sent();
    // The server ends the stream while the client waits for the outcome of its login.
    s.server("</stream:stream>");
    s.text();
    EXPECT_EQ(s.next<Failed>().kind, FailureKind::StreamClosed);
  }
}

Config resuming_config() {
  Config c = config();
  c.resume = snapshot();
  return c;
}

// Legacy SASL with PLAIN, up to the restarted stream that offers binding and stream management.
void legacy_login_to_bind_and_sm(Script& s) {
  // PLAIN is complete after a single message and its <success/> carries no data, which keeps the
  // login short for tests about what follows. On return, the client's first request on the new
  // stream is next in the queue.
  s.open(legacy_mechanisms({"PLAIN"}));
  s.sent();
  s.server("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  s.next<RestartStream>();
  s.open("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><sm xmlns='urn:xmpp:sm:3'/>");
}

// Resumption of a stored session when SASL 2 has no inline resumption: no Bind 2 (it would
// bind a new session), and <resume/> once authenticated.
TEST(Negotiation, LegacyResumeResendsWhatTheServerMissed) {
  Script s(resuming_config());
  s.open(sasl2_offer({"PLAIN"}, kBind2Offer));
  const Element authenticate = s.sent();
  EXPECT_EQ(authenticate.child("bind", "urn:xmpp:bind:0"), nullptr);
  EXPECT_EQ(authenticate.child("resume", "urn:xmpp:sm:3"), nullptr);
  // The identity is a bare JID, since no session has been bound at this point.
  s.server(sasl2_success("", "juliet@example.org", ""));
  s.server(kPostAuthFeatures);
  // h="5" is the inbound count of the snapshot and tells the server which of its stanzas arrived.
  EXPECT_EQ(s.sent().to_string(), R"(<resume xmlns="urn:xmpp:sm:3" h="5" previd="sm-1"/>)");
  // With h='6' the server confirms stanza 6, so only stanza 7 is sent again.
  s.server("<resumed xmlns='urn:xmpp:sm:3' h='6' previd='sm-1'/>");
  EXPECT_EQ(s.text(), "<message id='m7'/>");
  Online online = s.online();
  EXPECT_TRUE(online.resumed);
  EXPECT_TRUE(online.resume_attempted);
  EXPECT_EQ(online.h, 6u);
  // The success gave no resource, so the full JID comes from the snapshot.
  EXPECT_EQ(online.bound_jid.str(), "juliet@example.org/tessarin~x");
  // Resending does not count as sending anew: the outbound count stays at 7, and stanza 7 remains
  // queued until it is acknowledged.
  EXPECT_EQ(online.sm->outbound_h(), 7u);
  EXPECT_EQ(online.sm->unacked().size(), 1u);
  EXPECT_EQ(online.sm->inbound_h(), 5u);
  EXPECT_EQ(online.negotiation.stream_management, SmMode::StandaloneResumed);
}

TEST(Negotiation, LegacyResumeFailureBindsAFreshSessionAndReportsTheLostStanzas) {
  Script s(resuming_config());
  legacy_login_to_bind_and_sm(s);
  EXPECT_EQ(s.sent().name(), "resume");
  // Even a failed resumption may carry h. Here it shows that stanza 6 had arrived, which leaves
  // stanza 7 as the only one lost.
  s.server(
      "<failed xmlns='urn:xmpp:sm:3' h='6'><item-not-found "
      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>");
  // The client stays logged in and goes on to bind a new session on the same stream.
  EXPECT_EQ(s.sent().attr("id"), "bind");
  s.server(
      "<iq type='result' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
      "<jid>juliet@example.org/balcony</jid></bind></iq>");
  EXPECT_EQ(s.sent().name(), "enable");
  s.server("<enabled xmlns='urn:xmpp:sm:3' id='sm-9' resume='true'/>");
  Online online = s.online();
  EXPECT_FALSE(online.resumed);
  EXPECT_TRUE(online.resume_attempted);
  ASSERT_TRUE(online.resume_failure);
  EXPECT_EQ(online.resume_failure->condition, "item-not-found");
  EXPECT_EQ(online.resume_failure->h, 6u);
  EXPECT_EQ(online.resume_failure->lost,
            (std::vector<xmpp::sm::UnackedStanza>{{7, "<message id='m7'/>"}}));
  EXPECT_EQ(online.sm->id(), "sm-9");
  EXPECT_EQ(online.negotiation.stream_management, SmMode::StandaloneFresh);
}

TEST(Negotiation, ResumptionCountingStanzasNeverSentIsAStreamError) {
  Script s(resuming_config());
  legacy_login_to_bind_and_sm(s);
  s.sent();
  // The snapshot has sent 7 stanzas, so a count of 9 cannot be right. The two sides no longer
  // agree on the session, and the client ends the stream instead of guessing.
  s.server("<resumed xmlns='urn:xmpp:sm:3' h='9' previd='sm-1'/>");
  const Element error = s.sent();
  EXPECT_NE(error.child("undefined-condition", "urn:ietf:params:xml:ns:xmpp-streams"), nullptr);
  EXPECT_NE(error.child("handled-count-too-high", "urn:xmpp:sm:3"), nullptr);
  s.text();
  EXPECT_EQ(s.next<Failed>().kind, FailureKind::ProtocolError);
}

TEST(Negotiation, InlineResume) {
  Script s(resuming_config());
  s.open(sasl2_offer({"PLAIN"}, kBind2Offer + kInlineSm));
  const Element authenticate = s.sent();
  EXPECT_EQ(authenticate.child("resume", "urn:xmpp:sm:3")->attr("previd"), "sm-1");
  // Bind 2 goes along, for the case that the session cannot be resumed.
  EXPECT_NE(authenticate.child("bind", "urn:xmpp:bind:0"), nullptr);
  // h='7' covers both queued stanzas, so nothing is resent. The JID ends in ~y while the snapshot
  // has ~x, to show that the one from the server takes precedence.
  s.server(sasl2_success("", "juliet@example.org/tessarin~y",
                         "<resumed xmlns='urn:xmpp:sm:3' h='7' previd='sm-1'/>"));
  EXPECT_TRUE(s.idle());  // the server had everything
  s.server(features(""));
  Online online = s.online();
  EXPECT_TRUE(online.resumed);
  EXPECT_EQ(online.bound_jid.str(), "juliet@example.org/tessarin~y");
  EXPECT_TRUE(online.sm->unacked().empty());
  EXPECT_EQ(online.negotiation.stream_management, SmMode::InlineResumed);
}

TEST(Negotiation, InlineResumeFailureFallsBackToTheInlineBinding) {
  Script s(resuming_config());
  s.open(sasl2_offer({"PLAIN"}, kBind2Offer + kInlineSm));
  s.sent();
  // This <failed/> has no h, so nothing is known about what arrived and both stanzas, 6 and 7, are
  // reported as lost. The <bound/> beside it answers the Bind 2 request that went along with the
  // resumption.
  s.server(sasl2_success("", "juliet@example.org/tessarin~z",
                         "<failed xmlns='urn:xmpp:sm:3'><item-not-found "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></failed>"
                         "<bound xmlns='urn:xmpp:bind:0'><enabled xmlns='urn:xmpp:sm:3' "
                         "id='sm-5' resume='true'/></bound>"));
  s.server(features(""));
  Online online = s.online();
  EXPECT_FALSE(online.resumed);
  EXPECT_EQ(online.resume_failure->lost.size(), 2u);
  EXPECT_EQ(online.resume_failure->h, std::nullopt);
  EXPECT_EQ(online.sm->id(), "sm-5");
  EXPECT_EQ(online.bound_jid.str(), "juliet@example.org/tessarin~z");
  EXPECT_EQ(online.negotiation.stream_management, SmMode::InlineFresh);
}

TEST(Negotiation, Bind2FailureEndsTheNegotiation) {
  Script s(config());
  s.open(sasl2_offer({"PLAIN"}, kBind2Offer));
  s.sent();
  // The login succeeds but the binding inside it fails, so there is no session to go online with.
  // The reported condition is taken from the stanza error nested in <failed/>.
  s.server(sasl2_success("", "juliet@example.org",
                         "<failed xmlns='urn:xmpp:bind:0'><error type='cancel'><conflict "
                         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></failed>"));
  s.text();
  Failed failed = s.next<Failed>();
  EXPECT_EQ(failed.kind, FailureKind::BindFailed);
  EXPECT_EQ(failed.condition, "conflict");
}

TEST(StreamHeader, WritesTheAddressesEscapedInDoubleQuotes) {
  const std::string start =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' to=\"example.org\"";
  const std::string end = " version='1.0' xml:lang='en'>";
  // Without an account the from attribute is left out altogether, not written empty.
  EXPECT_EQ(stream_header("example.org", std::nullopt), start + end);
  // The resource holds a quote and both angle brackets, and the local part an ampersand, so each
  // character that needs escaping in the attribute occurs once.
  EXPECT_EQ(stream_header("example.org", "a&b@example.org/<r\"1>"),
            start + " from=\"a&amp;b@example.org/&lt;r&quot;1&gt;\"" + end);
}

}  // namespace
