/*
 * Checks how text and stored records become the settings of an XMPP connection: a key names a
 * connection method, a password with an account's auth profile becomes an authentication config,
 * and an issued FAST credential becomes its stored form. The two credential directions meet in the
 * expiry, which is a count of Unix seconds in storage and a time point in the config. Failures
 * come back as error results whose text is checked too. The tests share one user-agent UUID and
 * otherwise build their own input.
 */
#include "tessarin_proto/managed_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "xmpp/xep/0484_fast.hpp"

namespace tessarin_proto::managed_client {
namespace {
namespace managed_client_test {

using namespace std::chrono;
using tessarin_data::db::account::XmppAuthProfile;

// In lower case with hyphens, the form that auth_config is expected to give back whichever
// accepted spelling was stored.
constexpr std::string_view kUserAgent = "d4565fa7-4d72-4749-b3d3-740edbf87770";

TEST(ConnectionMethodTest, OnlyTheExactKeysNameAMethod) {
  EXPECT_EQ(connection_method_from_key("direct_tls"), ConnectionMethod::DirectTls);
  EXPECT_EQ(connection_method_from_key("starttls"), ConnectionMethod::StartTls);
  for (auto method : {ConnectionMethod::DirectTls, ConnectionMethod::StartTls}) {
    EXPECT_EQ(connection_method_from_key(key(method)), method);
  }
  // Near misses: matching ignores neither case nor surrounding spaces, and an empty key yields
  // none instead of a default method.
  for (std::string_view other :
       {"DIRECT_TLS", "STARTTLS", "StartTls", " starttls", "direct_tls ", "", "direct-tls"}) {
    EXPECT_EQ(connection_method_from_key(other), std::nullopt) << '"' << other << '"';
  }
}

TEST(AuthConfigTest, CarriesThePasswordUserAgentTagAndRequests) {
  auto config = auth_config("secret", XmppAuthProfile{std::string(kUserAgent), std::nullopt});
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->password, "secret");
  EXPECT_EQ(config->user_agent,
            (xmpp::xep::sasl2::UserAgent{std::string(kUserAgent), "Tessarin", std::nullopt}));
  EXPECT_EQ(config->client_tag, "tessarin");
  // Without a stored credential there is none to present, yet a new token is still requested.
  EXPECT_EQ(config->fast_credential, std::nullopt);
  EXPECT_TRUE(config->request_fast_token);
  EXPECT_TRUE(config->inline_sm);
}

TEST(AuthConfigTest, AcceptsTheFourTextFormsOfAUuid) {
  for (std::string_view id :
       {"D4565FA7-4D72-4749-B3D3-740EDBF87770", "d4565fa74d724749b3d3740edbf87770",
        "{d4565fa7-4d72-4749-b3d3-740edbf87770}",
        "urn:uuid:d4565fa7-4d72-4749-b3d3-740edbf87770"}) {
    auto config = auth_config("pw", XmppAuthProfile{std::string(id), std::nullopt});
    ASSERT_TRUE(config) << id << ": " << config.error().to_string();
    // The id is normalized, not just accepted: upper case, missing hyphens, braces and the URN
    // prefix all lead to the same text.
    EXPECT_EQ(config->user_agent.id, kUserAgent) << id;
  }
}

TEST(AuthConfigTest, AUserAgentIdThatIsNoUuidFailsAlsoWithoutAToken) {
  // The last three are close to valid: a final "g" that is no hex digit, a first hyphen moved by
  // one place, and an opening brace without its closing one.
  for (std::string_view id :
       {"", "not-a-uuid", "d4565fa7-4d72-4749-b3d3-740edbf8777g",
        "d4565fa74-d72-4749-b3d3-740edbf87770", "{d4565fa74d724749b3d3740edbf87770"}) {
    auto config = auth_config("pw", XmppAuthProfile{std::string(id), std::nullopt});
    ASSERT_FALSE(config) << id;
    EXPECT_TRUE(config.error().to_string().starts_with("invalid stored XMPP user-agent id: "))
        << config.error().to_string();
  }
}

TEST(AuthConfigTest, StoredExpiriesConvertBeforeNineteenSeventyAndFailBeyondTheCalendar) {
  struct Case {
    std::int64_t expires_at;
    // None means that the conversion must fail.
    std::optional<sys_seconds> expiry;
  };
  // Negative counts must round down to the day: -1 is the last second of 31 December 1969, and
  // -86'401, one day and one second before the epoch, is the last second of 30 December.
  const Case cases[] = {
      {1'900'000'000, sys_seconds(seconds(1'900'000'000))},
      {-1, sys_days(1969y / December / 31) + 23h + 59min + 59s},
      {-86'401, sys_days(1969y / December / 30) + 23h + 59min + 59s},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const Case& c : cases) {
    XmppAuthProfile profile{std::string(kUserAgent),
                            StoredFastCredential{"HT-SHA-256-NONE", "token", c.expires_at}};
    auto config = auth_config("pw", profile);
    if (!c.expiry) {
      ASSERT_FALSE(config) << c.expires_at;
      EXPECT_EQ(config.error().to_string(), "invalid stored FAST expiry");
      continue;
    }
    ASSERT_TRUE(config) << c.expires_at << ": " << config.error().to_string();
    EXPECT_EQ(config->fast_credential,
              (xmpp::xep::fast::Credential{"HT-SHA-256-NONE", "token", *c.expiry}));
  }
}

// Storage counts whole seconds, so 12:00:00.750 is stored as 12:00:00.
TEST(StoredFastCredentialTest, DropsTheFractionOfTheIssuedExpiry) {
  auto token = xmpp::xep::fast::Token::parse(
      *xmpp::Element::parse("<token xmlns='urn:xmpp:fast:0' token='abc' "
                            "expiry='2031-05-06T12:00:00.750Z'/>"));
  ASSERT_TRUE(token) << token.error().to_string();
  const auto stored = stored_fast_credential(
      xmpp::xep::fast::Credential{"HT-SHA-256-NONE", token->token, token->expiry});
  const sys_seconds noon = sys_days(2031y / May / 6) + 12h;
  EXPECT_EQ(stored,
            (StoredFastCredential{"HT-SHA-256-NONE", "abc", noon.time_since_epoch().count()}));
}

}  // namespace managed_client_test
}  // namespace
}  // namespace tessarin_proto::managed_client
