// Proves the Prosody fixture from the outside with a bare TLS client: both client ports, SASL 2
// with Bind 2 and FAST, stream management, the components, and the start options.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fixtures/prosody/prosody.hpp"
#include "fixtures/prosody/suite.hpp"
#include "raw_stream.hpp"

namespace tessarin_test {
namespace {
namespace prosody_fixture_test {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAlice = "alice@localhost";
constexpr std::string_view kPassword = "correct horse";
// The same id goes into each SASL 2 request, so the login with a FAST token comes from the user
// agent that asked for the token.
constexpr std::string_view kUserAgentId = "d4565fa7-4d72-4749-b3d3-740edbf87770";

// The value of a Result, or an exception that fails the test with the error chain.
template <class T>
T must(base::Result<T> result) {
  // The exception unwinds the test, so connections and servers it has opened are closed by their
  // destructors. Taking the result by value lets move-only values such as RawStream pass through.
  if (!result) throw std::runtime_error(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Every started group of three bytes becomes four characters, so 5 bytes need 4 * ((5 + 2) / 3) =
// 8. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator; the
// length it returns leaves that NUL out.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  out.resize(length);
  return out;
}

// Returns the 32 raw digest bytes, not hex. The string is built with an explicit length because a
// digest may contain zero bytes.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The first piece of `text` from `open` to the next `close`, both included; empty if none.
std::string element(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  // The search goes on behind `open`, so a `close` that also occurs inside `open` cannot match
  // there: attribute() opens with a quote and closes with the same quote. With nested elements of
  // one name the piece ends at the first closing tag.
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end + close.size() - start));
}

// The start tag of the first `name` element in `text`; empty if none. Prosody's attribute
// order varies from run to run, so tests look at attributes one by one.
std::string start_tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}", name);
  for (auto start = text.find(open); start != std::string_view::npos;
       start = text.find(open, start + 1)) {
    const auto after = start + open.size();
    // The name must end here, or a search for "enable" would stop at "<enabled". A name cut off by
    // the end of the text does not count as a tag either.
    if (after < text.size() && std::string_view(" />").find(text[after]) != std::string_view::npos)
      return element(text.substr(start), open, ">");
  }
  return {};
}

// The piece found still has its wrapping: for name "token" it may be " token='abc'", 12
// characters, of which 5 + 3 = 8 are skipped and 12 - 5 - 4 = 3 kept. The leading space keeps the
// end of a longer attribute name from matching. A missing attribute and an empty one both give an
// empty string, and only single quotes are understood.
std::string attribute(std::string_view tag, std::string_view name) {
  const std::string value = element(tag, fmt::format(" {}='", name), "'");
  return value.empty() ? value : value.substr(name.size() + 3, value.size() - name.size() - 4);
}

// The message of SASL PLAIN: an empty authorization identity, the user and the password, separated
// by NULs. The NULs are passed as char arguments, which fmt writes as raw bytes.
std::string plain_credentials(std::string_view user, std::string_view password) {
  return fmt::format("{}{}{}{}", '\0', user, '\0', password);
}

// Callers pass the initial response as raw bytes, since the base64 step happens here. The inline
// requests are pasted in as XML, so binding, carbons or a token request travel with the login; an
// empty string adds nothing.
std::string sasl2_authenticate(std::string_view mechanism, std::string_view initial_response,
                               std::string_view inline_requests) {
  return fmt::format(
      "<authenticate xmlns='urn:xmpp:sasl:2' mechanism='{}'><initial-response>{}"
      "</initial-response><user-agent id='{}'><software>fixture test</software></user-agent>{}"
      "</authenticate>",
      mechanism, base64(initial_response), kUserAgentId, inline_requests);
}

// With kStartTls the stream begins in plain text on the c2s port and is upgraded; with kDirect the
// TLS handshake comes first, on a port of its own.
enum class Tls { kStartTls, kDirect };

struct Connection {
  RawStream stream;
  // Stays empty with direct TLS, where nothing is sent in plain text.
  std::string plain_features;  // before STARTTLS
  std::string features;        // on the encrypted stream
};

// Sends only the opening tag, because the stream element stays open for as long as the connection
// is used. The text returned holds the server's stream header as well as its features. An empty
// `from` leaves the attribute out.
std::string open_stream(RawStream& stream, std::string_view from) {
  must(stream.send(
      fmt::format("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                  "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' to='localhost'{}>",
                  from.empty() ? "" : fmt::format(" from='{}'", from))));
  return must(stream.read_until("</stream:features>"));
}

Connection connect(const Prosody& server, Tls tls, std::string_view from = kAlice) {
  const bool direct = tls == Tls::kDirect;
  Connection connection{.stream = must(RawStream::connect(direct ? server.ports().c2s_direct_tls
                                                                 : server.ports().c2s))};
  if (!direct) {
    connection.plain_features = open_stream(connection.stream, from);
    must(connection.stream.send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"));
    // The handshake may begin only after the server's go-ahead; until then it still expects XML on
    // this socket.
    must(connection.stream.read_until("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"));
  }
  must(connection.stream.start_tls(server.ca_file(), std::string(server.domain())));
  // Encryption starts a new stream, so the header is sent again, and only these features count for
  // the login.
  connection.features = open_stream(connection.stream, from);
  return connection;
}

// A stream logged in as alice with SASL 2 PLAIN and bound with Bind 2.
RawStream logged_in(const Prosody& server) {
  Connection connection = connect(server, Tls::kDirect);
  must(connection.stream.send(
      sasl2_authenticate("PLAIN", plain_credentials("alice", kPassword),
                         "<bind xmlns='urn:xmpp:bind:0'><tag>fixture</tag></bind>")));
  // After a SASL 2 success the server sends new features without a stream restart. Reading through
  // them takes both in one go, so the first reply a caller waits for is not preceded by leftovers.
  const std::string success = must(connection.stream.read_until("</stream:features>"));
  // The pattern stops before the end of the tag, so a bound element matches whether or not it has
  // content.
  if (success.find("<bound xmlns='urn:xmpp:bind:0'") == std::string::npos)
    throw std::runtime_error("SASL 2 login failed: " + success);
  return std::move(connection.stream);
}

// Sends an IQ get and returns the reply.
std::string iq_get(RawStream& stream, std::string_view to, std::string_view payload) {
  // The counter is shared by all calls in the process, so no two requests carry the same id,
  // whichever stream they use.
  static int counter = 0;
  const std::string id = fmt::format("q{}", ++counter);
  must(stream.send(fmt::format("<iq type='get' id='{}' to='{}'>{}</iq>", id, to, payload)));
  // Waits for a closing tag, so the reply must have content; an iq written as an empty element
  // would not end the wait. The next iq has to be the answer: one with another id is an error and
  // is not skipped.
  const std::string reply = must(stream.read_until("</iq>"));
  if (reply.find(fmt::format("id='{}'", id)) == std::string::npos)
    throw std::runtime_error("unexpected reply: " + reply);
  return reply;
}

// GoogleTest runs SetUpTestSuite once, before the first test of the suite, so these tests share
// one server and its account alice.
class ProsodyFixtureTest : public tessarin_test::ProsodySuite {
 protected:
  static void SetUpTestSuite() { start_server({"alice"}, kPassword); }
};

TEST_F(ProsodyFixtureTest, BothClientPortsOfferSasl2WithBind2AndFast) {
  for (const Tls tls : {Tls::kStartTls, Tls::kDirect}) {
    SCOPED_TRACE(tls == Tls::kDirect ? "Direct TLS" : "STARTTLS");
    const Connection connection = connect(*server_, tls);
    if (tls == Tls::kStartTls) {
      EXPECT_THAT(connection.plain_features,
                  HasSubstr("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"));
      // No login may be offered before encryption, or a client could send its password in the
      // clear.
      EXPECT_THAT(connection.plain_features, Not(HasSubstr("<mechanism>")));
    }
    // Cutting out the SASL 2 element matters because the older mechanisms list in the same
    // features could otherwise satisfy the checks on mechanism names.
    const std::string sasl2 = element(
        connection.features, "<authentication xmlns='urn:xmpp:sasl:2'>", "</authentication>");
    EXPECT_THAT(sasl2, HasSubstr("<mechanism>PLAIN</mechanism>"));
    EXPECT_THAT(sasl2, HasSubstr("<mechanism>SCRAM-SHA-1</mechanism>"));
    EXPECT_THAT(element(sasl2, "<bind xmlns='urn:xmpp:bind:0'>", "</bind>"),
                HasSubstr("<feature var='urn:xmpp:carbons:2'/>"));
    // The closing tag is part of the expected text, so this also checks that the list holds this
    // one mechanism and no other.
    EXPECT_THAT(sasl2, HasSubstr("<fast xmlns='urn:xmpp:fast:0'>"
                                 "<mechanism>HT-SHA-256-NONE</mechanism></fast>"));
    // Inline stream management does not work on this server, so it must not be offered.
    EXPECT_THAT(sasl2, Not(HasSubstr("urn:xmpp:sm:3")));
    EXPECT_THAT(connection.features,
                HasSubstr("<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"));
    EXPECT_THAT(connection.features, Not(HasSubstr("iq-register")));
  }
}

TEST_F(ProsodyFixtureTest, Sasl2LoginBindsEnablesStreamManagementAndIssuesAWorkingFastToken) {
  {
    // The wrong password is tried on a connection of its own, closed at the end of this block, so
    // the failure cannot affect the login below.
    Connection wrong = connect(*server_, Tls::kDirect);
    must(wrong.stream.send(sasl2_authenticate("PLAIN", plain_credentials("alice", "wrong"), "")));
    EXPECT_THAT(must(wrong.stream.read_until("</failure>")), HasSubstr("<not-authorized"));
  }

  Connection connection = connect(*server_, Tls::kStartTls);
  must(connection.stream.send(sasl2_authenticate(
      "PLAIN", plain_credentials("alice", kPassword),
      "<bind xmlns='urn:xmpp:bind:0'><tag>fixture</tag><enable xmlns='urn:xmpp:carbons:2'/>"
      "</bind><request-token xmlns='urn:xmpp:fast:0' mechanism='HT-SHA-256-NONE'/>")));
  // Stops at the success element; the features that follow stay buffered in the stream for the
  // read further down.
  const std::string success = must(connection.stream.read_until("</success>"));
  EXPECT_THAT(success, HasSubstr("<bound xmlns='urn:xmpp:bind:0'>"
                                 "<enabled xmlns='urn:xmpp:carbons:2'/></bound>"));
  // The resource is the tag from the bind request, then "~" and a part chosen by the server, so
  // the check ends at the tilde.
  EXPECT_THAT(success, HasSubstr("<authorization-identifier>alice@localhost/fixture~"));
  const std::string token_tag = start_tag(success, "token");
  EXPECT_THAT(token_tag, HasSubstr("xmlns='urn:xmpp:fast:0'"));
  EXPECT_FALSE(attribute(token_tag, "expiry").empty()) << token_tag;
  const std::string token = attribute(token_tag, "token");
  ASSERT_FALSE(token.empty()) << success;

  EXPECT_THAT(must(connection.stream.read_until("</stream:features>")),
              HasSubstr("<sm xmlns='urn:xmpp:sm:3'>"));
  // Stream management is enabled in a separate step after the login, because it needs a bound
  // resource and is not part of the bind request.
  must(connection.stream.send("<enable xmlns='urn:xmpp:sm:3' resume='true'/>"));
  EXPECT_THAT(start_tag(must(connection.stream.read_until("/>")), "enabled"),
              HasSubstr("xmlns='urn:xmpp:sm:3'"));

  Connection fast = connect(*server_, Tls::kDirect);
  // The token is never sent itself: the response is the user name, a NUL and an HMAC keyed with
  // the token over "Initiator". The NONE variant has no channel binding, so no further data
  // follows that word. No bind is requested, so only the bare address is expected in the answer.
  must(fast.stream.send(sasl2_authenticate(
      "HT-SHA-256-NONE", fmt::format("alice{}{}", '\0', hmac_sha256(token, "Initiator")),
      "<fast xmlns='urn:xmpp:fast:0'/>")));
  const std::string fast_success = must(fast.stream.read_until("</success>"));
  EXPECT_THAT(fast_success, HasSubstr("<authorization-identifier>alice@localhost"));
}

TEST_F(ProsodyFixtureTest, ServerAccountAndComponentsAnswerDiscoInfo) {
  RawStream stream = logged_in(*server_);
  const std::string disco_info = "<query xmlns='http://jabber.org/protocol/disco#info'/>";
  struct Case {
    std::string to;
    std::vector<std::string> features;
  };
  // Each entry is an address to query and features it must list; further features in the reply do
  // no harm. The account is asked separately from its domain because its archive and personal
  // pubsub nodes belong to the bare address.
  const std::vector<Case> cases = {
      {"localhost",
       {"urn:xmpp:carbons:2", "urn:xmpp:blocking", "urn:xmpp:ping", "jabber:iq:register",
        "jabber:iq:private"}},
      {std::string(kAlice),
       {"urn:xmpp:mam:2", "http://jabber.org/protocol/pubsub#publish",
        "urn:ietf:params:xml:ns:vcard-4.0", "urn:xmpp:bookmarks:1#compat"}},
      {"conference.localhost", {"http://jabber.org/protocol/muc", "urn:xmpp:mam:2"}},
      {"upload.localhost", {"urn:xmpp:http:upload:0"}},
      {"proxy.localhost", {"http://jabber.org/protocol/bytestreams"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string reply = iq_get(stream, c.to, disco_info);
    EXPECT_THAT(reply, HasSubstr("type='result'"));
    for (const auto& feature : c.features)
      EXPECT_THAT(reply, HasSubstr(fmt::format("<feature var='{}'/>", feature)));
  }

  // The proxy must name an address and the port this server instance was given, since a client
  // connects to exactly what is written here.
  const std::string streamhost = iq_get(stream, server_->proxy65_domain(),
                                        "<query xmlns='http://jabber.org/protocol/bytestreams'/>");
  EXPECT_THAT(streamhost, HasSubstr("host='127.0.0.1'"));
  EXPECT_THAT(streamhost, HasSubstr(fmt::format("port='{}'", server_->ports().proxy65)));

  // Only a slot is requested and nothing is uploaded. The check covers the URL up to the share's
  // path, as the rest is chosen by the server.
  const std::string slot =
      iq_get(stream, server_->upload_domain(),
             "<request xmlns='urn:xmpp:http:upload:0' filename='hello.txt' size='5' "
             "content-type='text/plain'/>");
  EXPECT_THAT(slot, HasSubstr(fmt::format("<put url='https://localhost:{}/file_share/",
                                          server_->ports().https)));
}

TEST_F(ProsodyFixtureTest, RegisterAccountReportsFailures) {
  const auto invalid = server_->register_account("not a user", "pw");
  // The error is read next, which needs a failed result, so the test must stop here if the
  // registration went through.
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().to_string(), HasSubstr("username is invalid"));
  EXPECT_FALSE(server_->register_account("bob", ""));
  EXPECT_FALSE(server_->register_account("", "pw"));
}

// Starts its own server instead of using the shared one, because these options differ from the
// suite's.
TEST(ProsodyOptionsTest, WithoutSasl2AndWithRegistrationOffersLegacySaslAndInBandRegistration) {
  const auto server = must(Prosody::start({.sasl2 = false, .registration = true}));
  // No `from` is given, as the account does not exist yet.
  Connection connection = connect(server, Tls::kStartTls, "");
  EXPECT_THAT(connection.features, Not(HasSubstr("urn:xmpp:sasl:2")));
  EXPECT_THAT(connection.features,
              HasSubstr("<register xmlns='http://jabber.org/features/iq-register'/>"));
  const std::string mechanisms =
      element(connection.features, "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>",
              "</mechanisms>");
  EXPECT_THAT(mechanisms, HasSubstr("<mechanism>PLAIN</mechanism>"));
  EXPECT_THAT(mechanisms, HasSubstr("<mechanism>SCRAM-SHA-1</mechanism>"));

  must(connection.stream.send(
      "<iq type='set' id='reg'><query xmlns='jabber:iq:register'><username>carol</username>"
      "<password>pw</password></query></iq>"));
  // A successful registration is answered by an iq without content, so the read ends at "/>" and
  // not at a closing tag.
  EXPECT_THAT(must(connection.stream.read_until("/>")), HasSubstr("type='result'"));
  // Logging in as carol on the same stream shows that the account was really created. The older
  // SASL profile carries the credentials as the text of the auth element.
  must(connection.stream.send(
      fmt::format("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>{}</auth>",
                  base64(plain_credentials("carol", "pw")))));
  EXPECT_THAT(must(connection.stream.read_until("/>")),
              HasSubstr("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'"));
}

TEST(ProsodyLifecycleTest, ServersRunSideBySideAndLeaveNothingBehind) {
  // Directories and process ids are copied out here because they are checked after the servers are
  // gone.
  std::vector<std::filesystem::path> directories;
  std::vector<pid_t> pids;
  {
    const auto first = must(Prosody::start());
    const auto second = must(Prosody::start());
    std::set<std::uint16_t> ports;
    for (const Prosody* server : {&first, &second}) {
      const auto& p = server->ports();
      ports.insert({p.c2s, p.c2s_direct_tls, p.http, p.https, p.proxy65});
      directories.push_back(server->directory());
      pids.push_back(server->pid());
      EXPECT_TRUE(std::filesystem::exists(server->ca_file()));
      EXPECT_TRUE(std::filesystem::exists(server->log_file()));
    }
    // Five ports from each of two servers make ten entries only if no port occurs twice, as a set
    // drops duplicates.
    EXPECT_EQ(ports.size(), 10u);
    EXPECT_NE(directories[0], directories[1]);
    // Both servers are still running here, so each must answer while the other holds its ports.
    for (const Prosody* server : {&first, &second})
      EXPECT_THAT(connect(*server, Tls::kDirect).features, HasSubstr("urn:xmpp:sasl:2"));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(std::filesystem::exists(directories[i])) << directories[i];
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still counts as existing, so ESRCH also shows that it was reaped.
    EXPECT_EQ(::kill(pids[i], 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace prosody_fixture_test
}  // namespace
}  // namespace tessarin_test
