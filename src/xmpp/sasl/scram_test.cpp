/*
 * Runs Scram against complete exchanges whose client nonce is fixed, which makes each message
 * predictable down to the byte. A table holds the inputs and expected texts, make() builds a fresh
 * client from one row, and the tests call initial_response(), then respond() with the server's
 * first message, then verify_success(). The server's last message may reach the client either as
 * success data or as one more challenge, and both routes are exercised. The other tests change one
 * input at a time, such as the nonce, salt, iteration count, user name or password spelling.
 */
#include "xmpp/sasl/scram.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace {

using namespace xmpp::sasl;

// The exchanges of RFC 5802 section 5 and RFC 7677 section 3, and the same exchange with
// SHA-512 and with tls-exporter channel binding, computed independently.
struct Exchange {
  // Serves both as the trace label and as the exact value name() must return, so it has to include
  // -PLUS for a row with binding data.
  const char* name;
  Hash hash;
  std::string client_nonce;
  ScramBinding binding;
  std::string client_first;
  std::string server_first;
  std::string client_final;
  std::string server_final;
};

// Must stay defined above kExchanges: three rows copy this string while the table is initialised,
// and objects in one source file are initialised in order of definition.
const std::string kSha256First =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

// Tests pick rows by position, 0 for SHA-1 and 1 for SHA-256, so new rows belong at the end. The
// binding data is written as two literals because a hex escape takes in every hex digit after it:
// joined, the c, b, d and a of "cbdata" would become part of \x02.
const Exchange kExchanges[] = {
    {"SCRAM-SHA-1",
     Hash::Sha1,
     "fyko+d2lbbFgONRv9qkxdawL",
     {},
     "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"SCRAM-SHA-256",
     Hash::Sha256,
     "rOprNGfwEbeRWgbNEkqO",
     {},
     "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     kSha256First,
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    {"SCRAM-SHA-512",
     Hash::Sha512,
     "rOprNGfwEbeRWgbNEkqO",
     {},
     "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     kSha256First,
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=gMGXRcevScNtxZ6/8lQYpGtnsNAc3mGcmNomv+xnoOMw+3R2xNJdMNnzMlTN8PPC6wdp6dybEmDYXYTxwnYPJQ==",
     "v=ZQnYEgWQMFmmsM8aQMF0nDDCy/AgCzkwk8CmMZYcMg0vSVlKDanekLtifDSeVGT4+5ZxXnJq199RVG2rR7N7Zw=="},
    {"SCRAM-SHA-256-PLUS",
     Hash::Sha256,
     "rOprNGfwEbeRWgbNEkqO",
     {ChannelBindingData{ChannelBinding::TlsExporter,
                         "\x01\x02"
                         "cbdata"},
      false},
     "p=tls-exporter,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     kSha256First,
     "c=cD10bHMtZXhwb3J0ZXIsLAECY2JkYXRh,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=2pnKDj+6t0i5KF7LN+7H3e1Bze+ztFuGwJMqHpOLbWs=",
     "v=7VG7sO6aBQtP5P4jx0Y4zfU1mDEYkrYlTFus6m1BPwg="},
};

// The proofs and signatures in the table hold only for this user name and password; changing
// either invalidates the final messages of all rows.
Scram make(const Exchange& x) {
  return Scram(x.hash, "user", "pencil", x.client_nonce, x.binding);
}

TEST(Scram, FollowsTheTestVectors) {
  for (const auto& x : kExchanges) {
    SCOPED_TRACE(x.name);
    Scram scram = make(x);
    EXPECT_EQ(scram.name(), x.name);
    EXPECT_EQ(scram.initial_response(), x.client_first);
    auto final_message = scram.respond(x.server_first);
    // ASSERT rather than EXPECT, since the next line dereferences the result. The error text after
    // << is evaluated only when the check fails.
    ASSERT_TRUE(final_message) << final_message.error().to_string();
    EXPECT_EQ(*final_message, x.client_final);
    auto verified = scram.verify_success(x.server_final);
    EXPECT_TRUE(verified) << verified.error().to_string();
  }
}

TEST(Scram, RefusesAServerThatDoesNotProveItself) {
  const Exchange& x = kExchanges[1];
  // 32 bytes is the length of a SHA-256 digest, so this signature is well formed and can be
  // refused only for its value.
  const std::string wrong = "v=" + base::base64::encode(std::string(32, 'x'));
  // Absent data and empty data are separate cases: neither carries a signature, so neither may
  // count as success.
  for (std::optional<std::string_view> final_data :
       {std::optional<std::string_view>(wrong), std::optional<std::string_view>("e=other-error"),
        std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    Scram scram = make(x);
    scram.initial_response();
    ASSERT_TRUE(scram.respond(x.server_first));
    EXPECT_FALSE(scram.verify_success(final_data));
  }
  // Repeats the wrong signature to pin the exact error text, which the loop above does not look
  // at.
  Scram mismatch = make(x);
  mismatch.initial_response();
  ASSERT_TRUE(mismatch.respond(x.server_first));
  EXPECT_EQ(mismatch.verify_success(wrong).error().to_string(),
            "server signature mismatch: the server did not prove it knows the password");
}

TEST(Scram, TakesTheServerFinalMessageAsAChallenge) {
  const Exchange& x = kExchanges[0];
  Scram scram = make(x);
  scram.initial_response();
  ASSERT_TRUE(scram.respond(x.server_first));
  // The signature is checked in this step and the outcome is kept in the object. That is why
  // verify_success(std::nullopt) passes below, while the same call fails when only the first
  // server message has been answered.
  auto answer = scram.respond(x.server_final);
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The empty string is a real answer to the challenge, distinct from a failed result.
  EXPECT_EQ(*answer, "");
  EXPECT_TRUE(scram.verify_success(std::nullopt));
}

TEST(Scram, RefusesMalformedServerFirstMessages) {
  const Exchange& x = kExchanges[1];
  // Has to equal the client nonce of row 1; otherwise the cases below would all fail on the nonce
  // and no longer reach the salt and iteration checks.
  const std::string nonce = "rOprNGfwEbeRWgbNEkqO";
  // Only the refusal is checked, not its reason, so each input has a single defect. Appending "x"
  // to the nonce gives a valid server extension wherever the defect lies elsewhere.
  for (const std::string& bad : {
           "r=other" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // not the client's nonce
           "r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",       // not extended
           "r=" + nonce + "x,s=***,i=4096",                           // salt not base64
           "r=" + nonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0",
           "r=" + nonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000",  // too costly
           "r=" + nonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==",
           "m=ext,r=" + nonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       }) {
    SCOPED_TRACE(bad);
    Scram scram = make(x);
    scram.initial_response();
    EXPECT_FALSE(scram.respond(bad));
  }
}

TEST(Scram, RefusesIterationCountsBelowTheMinimum) {
  const Exchange& x = kExchanges[1];
  // Ends in "i=" so that each count can be appended as text; the word "server" is the server's
  // extension of the nonce.
  const std::string first = "r=rOprNGfwEbeRWgbNEkqOserver,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=";
  struct Case {
    const char* count;
    const char* error;  // none: accepted
  };
  // 4095 and 4096 sit on either side of the limit, showing that the minimum itself is accepted.
  const Case cases[] = {
      {"1", "server's SCRAM iteration count 1 is below the minimum of 4096"},
      {"4095", "server's SCRAM iteration count 4095 is below the minimum of 4096"},
      {"4096", nullptr},
      {"10000", nullptr},
  };
  for (const auto& c : cases) {
    Scram scram = make(x);
    scram.initial_response();
    auto answer = scram.respond(first + c.count);
    if (!c.error) {
      EXPECT_TRUE(answer) << c.count << ": " << answer.error().to_string();
      continue;
    }
    ASSERT_FALSE(answer) << c.count;
    EXPECT_EQ(answer.error().to_string(), c.error);
  }
}

TEST(Scram, WritesTheBindingFlagAndEscapesTheUserName) {
  // No binding data but the flag set to true produces "y", and the name stays without -PLUS. A
  // comma separates attributes, so it becomes =2C, and the equals sign that introduces an escape
  // becomes =3D: "a=b,c" turns into "a=3Db=2Cc".
  Scram unused(Hash::Sha1, "a=b,c", "p", "nonce", ScramBinding{std::nullopt, true});
  EXPECT_EQ(unused.name(), "SCRAM-SHA-1");
  EXPECT_EQ(unused.initial_response(), "y,,n=a=3Db=2Cc,r=nonce");
}

TEST(Scram, NormalisesThePasswordWithSaslprep) {
  // SASLprep maps the soft hyphen to nothing: "pen\u00ADcil" authenticates as "pencil".
  Exchange x = kExchanges[1];
  // C2 AD is the soft hyphen in UTF-8. The literal is split because the "c" of "cil" is a hex
  // digit and would otherwise extend the \xAD escape.
  Scram scram(x.hash, "user",
              "pen\xC2\xAD"
              "cil",
              x.client_nonce, {});
  scram.initial_response();
  // The final message contains a proof derived from the password, so it matches the table only if
  // the password was reduced to "pencil" first.
  EXPECT_EQ(scram.respond(x.server_first).value(), x.client_final);
}

}  // namespace
