/*
 * Checks how trust messages are written and read, and who may vouch for whom, using plain function
 * calls on two fixed keys with no database or event bus. Helpers turn a key in stored form into
 * the identifier a message carries. They use the same published_identity_key conversion as the
 * code under test, so the expected texts pin layout, grouping and order, not the conversion
 * itself. The table-driven tests name the failing case in their output.
 */
#include "tessarin_proto/trust_message.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace {
namespace trust_message_test {

namespace tm = tessarin_proto::trust_message;
using tessarin_core::enums::OmemoTrustSource;
using tm::KeyOwnerClaim;
using tm::OmemoNamespace;

// Two well-formed Curve25519 public keys in stored form (0x05 + u): the base point and the
// public key of RFC 7748's test vector.
tm::Bytes stored_base_point() {
  // The base point has u = 9, and Curve25519 keys are little-endian, so the 9 goes right after the
  // type byte and the other 31 bytes stay zero.
  tm::Bytes key(33, 0);
  key[0] = 0x05;
  key[1] = 9;
  return key;
}

tm::Bytes stored_rfc_key() {
  const char* hex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  tm::Bytes key{0x05};
  for (int i = 0; i < 32; ++i) {
    // Takes two hex digits per round: i = 0 reads "85" and adds 0x85, i = 1 reads "20". The
    // two-character copy matters, as stoi would otherwise read on through the rest of the digits.
    // With the type byte the key has 33 bytes.
    key.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16)));
  }
  return key;
}

std::string b64(const tm::Bytes& bytes) {
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string published_b64(bool omemo2, const tm::Bytes& stored) {
  return b64(tessarin_crypto::omemo::store::published_identity_key(omemo2, stored));
}

// Uses EXPECT because ASSERT needs a function returning void. On bad XML the test is marked failed
// and goes on with an empty element.
xmpp::Element xml_element(std::string_view text) {
  auto e = xmpp::Element::parse(text);
  EXPECT_TRUE(e) << text;
  return e ? *e : xmpp::Element();
}

TEST(TrustMessage, BuildGroupsByVersionAndSubjectInByteOrder) {
  const auto a = stored_base_point();
  const auto b = stored_rfc_key();
  // The input is out of order in three ways: zed comes before bob, bob's distrust before his
  // trust, and the legacy claim last. The expected output has each of these turned round.
  const KeyOwnerClaim claims[] = {
      {"zed@x", a, OmemoNamespace::Omemo2, false},
      {"bob@x", b, OmemoNamespace::Omemo2, true},
      {"bob@x", a, OmemoNamespace::Omemo2, false},
      {"amy@x", b, OmemoNamespace::Legacy, false},
  };
  const auto built = tm::build(claims);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].to_string(),
            R"(<trust-message xmlns="urn:xmpp:tm:1" usage="urn:xmpp:atm:1" )"
            R"(encryption="eu.siacs.conversations.axolotl"><key-owner jid="amy@x"><trust>)" +
                published_b64(false, b) + "</trust></key-owner></trust-message>");
  EXPECT_EQ(built[1].to_string(),
            R"(<trust-message xmlns="urn:xmpp:tm:1" usage="urn:xmpp:atm:1" )"
            R"(encryption="urn:xmpp:omemo:2"><key-owner jid="bob@x"><trust>)" +
                published_b64(true, a) + "</trust><distrust>" + published_b64(true, b) +
                R"(</distrust></key-owner><key-owner jid="zed@x"><trust>)" +
                published_b64(true, a) + "</trust></key-owner></trust-message>");
  EXPECT_TRUE(tm::build({}).empty());
}

TEST(TrustMessage, BuildThenParseGivesTheClaimsBack) {
  // Trust is listed before distrust because parse returns them in that order; the other way round,
  // the comparison would fail even though no claim was lost.
  for (const auto ns : {OmemoNamespace::Legacy, OmemoNamespace::Omemo2}) {
    const std::vector<KeyOwnerClaim> claims = {
        {"amy@x", stored_base_point(), ns, false},
        {"amy@x", stored_rfc_key(), ns, true},
    };
    const auto parsed = tm::parse(tm::build(claims));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, claims);
    EXPECT_EQ(KeyOwnerClaim::from_pending(claims[1].to_pending()), claims[1]);
    // The round trip above can't show the stored direction by itself: if both conversions forgot
    // to negate the flag, the result would still be equal.
    EXPECT_FALSE(claims[1].to_pending().trust);
  }
}

TEST(TrustMessage, ElementReadErrors) {
  struct ReadCase {
    std::string_view xml;
    std::string_view error;
  };
  // The values "u" and "e" get past the attribute checks, since TrustMessage::parse asks just for
  // their presence. The key-owner elements inherit the namespace of their parent.
  const ReadCase cases[] = {
      {R"(<trust-message xmlns="urn:xmpp:tm:1" encryption="urn:xmpp:omemo:2"/>)",
       "Required attribute field 'usage' on TrustMessage element missing."},
      {R"(<trust-message xmlns="urn:xmpp:tm:1" usage="urn:xmpp:atm:1"/>)",
       "Required attribute field 'encryption' on TrustMessage element missing."},
      {R"(<trust-message xmlns="urn:xmpp:tm:1" usage="u" encryption="e"><key-owner/></trust-message>)",
       "Required attribute field 'jid' on KeyOwner element missing."},
      {R"(<trust-message xmlns="urn:xmpp:tm:1" usage="u" encryption="e">x</trust-message>)",
       "Unexpected text content"},
      {R"(<trust-message xmlns="urn:xmpp:tm:1" usage="u" encryption="e"><key-owner jid="a">)"
       R"(y<trust>k</trust></key-owner></trust-message>)",
       "Unexpected text content"},
  };
  for (const auto& c : cases) {
    auto read = tm::TrustMessage::parse(xml_element(c.xml));
    ASSERT_FALSE(read) << c.xml;
    EXPECT_EQ(read.error().to_string(), c.error) << c.xml;
  }
  // White space, unknown attributes and children are passed over; trust text is kept whole.
  auto read = tm::TrustMessage::parse(
      xml_element("<trust-message xmlns='urn:xmpp:tm:1' usage='u' encryption='e' x='1'>\n\t<other/>"
                  "<key-owner jid='a'> <distrust>d</distrust><trust> t<b/>u </trust></key-owner>"
                  "</trust-message>"));
  ASSERT_TRUE(read);
  // The text on both sides of the inner b element is joined and its outer spaces stay, giving " tu
  // ". The distrust entry stood first in the document but lands in its own list.
  EXPECT_EQ(read->key_owners, (std::vector<tm::KeyOwner>{{"a", {" tu "}, {"d"}}}));
}

TEST(TrustMessage, ParseSkipsWhatItCannotUse) {
  const auto key = stored_base_point();
  // The 32 bytes without the type byte. with_type keeps all 33, and both are expected to give the
  // same stored key.
  const std::string legacy_id = b64(tm::Bytes(key.begin() + 1, key.end()));
  const std::string with_type = b64(key);
  const std::string ed = published_b64(true, key);
  // The same Ed25519 point with its sign bit set names the same Curve25519 key.
  auto ed_bytes = tessarin_crypto::omemo::store::published_identity_key(true, key);
  // The top bit of the last byte holds the sign of x. The Curve25519 coordinate is computed from y
  // alone, u = (1 + y) / (1 - y), so the bit makes no difference to the stored key.
  ed_bytes[31] |= 0x80;
  const std::string ed_signed = b64(ed_bytes);
  // One byte short of a bare key, so it decodes as base64 but is refused as a key.
  const std::string short_id = b64(tm::Bytes(31, 7));
  // The break comes after 20 of 44 characters, which is between two groups of four.
  const std::string broken = ed.substr(0, 20) + "\n" + ed.substr(20);

  // The body goes inside the key-owner, so the word "text" in the unreadable case is stray text of
  // that element and not of the trust-message.
  auto message = [](std::string_view usage, std::string_view encryption, std::string_view body) {
    return "<trust-message xmlns='urn:xmpp:tm:1' usage='" + std::string(usage) + "' encryption='" +
           std::string(encryption) + "'><key-owner jid='s@x'>" + std::string(body) +
           "</key-owner></trust-message>";
  };
  const std::string legacy = "eu.siacs.conversations.axolotl";
  const std::string two = "urn:xmpp:omemo:2";
  const std::string atm = "urn:xmpp:atm:1";
  struct ParseCase {
    std::string name;
    std::vector<std::string> payloads;
    // Empty braces in the table mean nullopt, that is no accepted message. An empty vector means a
    // message was accepted but held no usable identifier. The comparison below tells the two
    // apart.
    std::optional<std::vector<KeyOwnerClaim>> claims;
  };
  // The legacy case expects this claim twice, because parse doesn't merge duplicates.
  const auto legacy_trust = KeyOwnerClaim{"s@x", key, OmemoNamespace::Legacy, false};
  const auto two_trust = KeyOwnerClaim{"s@x", key, OmemoNamespace::Omemo2, false};
  const auto two_distrust = KeyOwnerClaim{"s@x", key, OmemoNamespace::Omemo2, true};
  const ParseCase cases[] = {
      {"usage differs", {message("urn:xmpp:atm:2", two, "<trust>" + ed + "</trust>")}, {}},
      {"foreign version", {message(atm, "urn:xmpp:otr", "<trust>" + ed + "</trust>")}, {}},
      {"not a trust message", {"<x xmlns='urn:xmpp:tm:0'/>"}, {}},
      {"unreadable element", {message(atm, two, "text<trust>" + ed + "</trust>")}, {}},
      {"all identifiers bad",
       {message(atm, two, "<trust>!!</trust><distrust>x</distrust>")},
       std::vector<KeyOwnerClaim>{}},
      {"legacy bare and with type byte, 31 bytes skipped",
       {message(atm, legacy,
                "<trust>" + legacy_id + "</trust><trust>" + short_id + "</trust><trust>" +
                    with_type + "</trust>")},
       std::vector<KeyOwnerClaim>{legacy_trust, legacy_trust}},
      {"distrust read after trust, sign bit ignored, line break skipped",
       {message(atm, two,
                "<distrust>" + ed + "</distrust><trust>" + ed_signed + "</trust><trust>" + broken +
                    "</trust>")},
       std::vector<KeyOwnerClaim>{two_trust, two_distrust}},
      {"skipped element beside an accepted one",
       {message("x", two, "<trust>" + ed + "</trust>"),
        message(atm, two, "<trust>" + ed + "</trust>")},
       std::vector<KeyOwnerClaim>{two_trust}},
  };
  for (const auto& c : cases) {
    std::vector<xmpp::Element> payloads;
    for (const auto& p : c.payloads) payloads.push_back(xml_element(p));
    EXPECT_EQ(tm::parse(payloads), c.claims) << c.name;
  }
}

TEST(TrustMessage, WhoMayVouchAndTheSourceRecorded) {
  struct VouchCase {
    std::string_view sender;
    std::string_view subject;
    bool allowed;
    OmemoTrustSource source;
  };
  // The last row still expects ContactClaim although bob may not vouch for carol: the source
  // depends on the sender alone, not on the permission.
  const VouchCase cases[] = {
      {"me@x", "carol@x", true, OmemoTrustSource::OwnDeviceClaim},
      {"bob@x", "bob@x", true, OmemoTrustSource::ContactClaim},
      {"bob@x", "carol@x", false, OmemoTrustSource::ContactClaim},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm::sender_may_vouch_for("me@x", c.sender, c.subject), c.allowed) << c.sender;
    EXPECT_EQ(tm::claim_source("me@x", c.sender), c.source) << c.sender;
  }
}

}  // namespace trust_message_test
}  // namespace
