/*
 * Checks the OMEMO wire format layer by layer: the <encrypted> element in its two namespaces, the
 * payload encryption that belongs to each, and the SCE envelope with its time stamps. The tests
 * are mainly round trips, where a builder's output is read back by the matching parser, and tables
 * that pair an input with the expected value or error text. Payload failure cases start from a
 * freshly sealed message and damage one part of it. Error texts are compared literally or by
 * prefix, so rewording one in the protocol code needs the same change here.
 */
#include "tessarin_crypto/omemo/protocol.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "tessarin_crypto/omemo/crypto.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace {
namespace protocol_test {

using namespace tessarin_crypto::omemo::protocol;

// Spelled out as literals, so a builder that wrote another namespace would fail the child lookups
// in these tests.
constexpr std::string_view kTwo = "urn:xmpp:omemo:2";
constexpr std::string_view kOld = "eu.siacs.conversations.axolotl";

// Throws on malformed XML instead of asserting, because gtest's fatal assertions work only in
// functions that return void. The exception fails the running test, so a typo in the XML of a test
// cannot pass for a refusal by the parser under test.
xmpp::Element parse_xml(std::string_view text) {
  auto parsed = xmpp::Element::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().to_string());
  return std::move(*parsed);
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Uses one key with the prekey flag and one without, then compares the whole struct after reading
// it back, so both flag values have to survive the trip.
TEST(ProtocolElements, LegacyRoundTrip) {
  EncryptedMessage message;
  message.sid = 31337;
  message.iv = Bytes(12, 0x42);
  message.keys = {{Bytes{1, 2, 3}, 7, true}, {Bytes{4, 5}, 8, false}};
  message.payload = bytes_of("sealed");
  const xmpp::Element built = build_encrypted_legacy(message);
  EXPECT_EQ(built.ns(), kOld);
  const xmpp::Element* header = built.child("header", kOld);
  ASSERT_NE(header, nullptr);
  // Keys first, then the IV; the prekey attribute only where the flag is set.
  std::vector<std::string> names;
  for (const auto& child : header->children()) names.push_back(child.name());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "key", "iv"}));
  EXPECT_EQ(header->children("key", kOld).first()->attr("prekey"),
            std::optional<std::string_view>("true"));
  // Going through to_string and a fresh parse brings in the XML writer as well, so the comparison
  // covers the text form and not just the tree in memory.
  auto parsed = parse_encrypted(parse_xml(built.to_string()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, message);

  // Without a payload there is no payload child; an empty IV is still written.
  message.payload.reset();
  message.iv.clear();
  const xmpp::Element bare = build_encrypted_legacy(message);
  EXPECT_EQ(bare.child("payload", kOld), nullptr);
  EXPECT_NE(bare.child("header", kOld)->child("iv", kOld), nullptr);
}

// The newer format nests the keys in one group per JID and has no IV in the header, while the
// parser flattens the groups into a single list. Here a@x has one key and b@x none, so the parsed
// list has 1 + 0 = 1 entry.
TEST(ProtocolElements, Omemo2GroupsAndNoIv) {
  const std::vector<KeyGroup> groups = {{"a@x", {{Bytes{9}, 7, true}}}, {"b@x", {}}};
  const xmpp::Element built = build_encrypted_two(5, groups, bytes_of("p"));
  const xmpp::Element* header = built.child("header", kTwo);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->child("iv", kTwo), nullptr);
  std::vector<std::string> jids;
  for (const auto& keys : header->children("keys", kTwo)) jids.emplace_back(*keys.attr("jid"));
  EXPECT_EQ(jids, (std::vector<std::string>{"a@x", "b@x"}));  // the empty group is written too
  EXPECT_EQ(header->child("keys", kTwo)->child("key", kTwo)->attr("kex"),
            std::optional<std::string_view>("true"));
  auto parsed = parse_encrypted(built);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->iv.empty());
  EXPECT_EQ(parsed->keys.size(), 1u);
  EXPECT_EQ(parsed->payload, bytes_of("p"));
  // No payload given: none written.
  EXPECT_EQ(build_encrypted_two(5, groups, std::nullopt).child("payload", kTwo), nullptr);
}

TEST(ProtocolElements, SidTable) {
  struct SidCase {
    std::string sid;
    std::optional<std::uint32_t> expected;
  };
  // The id has to be a decimal number that fits 32 bits: 4294967295 is the largest one accepted,
  // and 4294967296, one more, is refused. A leading plus is allowed, but a plus alone, a space on
  // either side and a hex prefix are not.
  const std::vector<SidCase> cases = {{"12", 12u},
                                      {"+12", 12u},
                                      {"-1", std::nullopt},
                                      {"4294967295", 4294967295u},
                                      {"4294967296", std::nullopt},
                                      {"", std::nullopt},
                                      {" 12", std::nullopt},
                                      {"12 ", std::nullopt},
                                      {"+", std::nullopt},
                                      {"0x1", std::nullopt}};
  for (const auto& c : cases) {
    const std::string xml =
        "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='" + c.sid + "'/></encrypted>";
    auto parsed = parse_encrypted(parse_xml(xml));
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.sid;
    if (parsed && c.expected) {
      EXPECT_EQ(parsed->sid, *c.expected) << c.sid;
    }
    // The separate reader sender_device_id has to agree with parse_encrypted on each row, refusals
    // included.
    EXPECT_EQ(sender_device_id(parse_xml(xml)), c.expected) << c.sid;
  }
  // Not an OMEMO element, or no header: nothing.
  EXPECT_FALSE(
      parse_encrypted(parse_xml("<encrypted xmlns='urn:x'><header sid='1'/></encrypted>")));
  EXPECT_FALSE(parse_encrypted(parse_xml("<encrypted xmlns='urn:xmpp:omemo:2'/>")));
}

TEST(ProtocolElements, KeyFlagsAndTextTable) {
  struct KeyCase {
    std::string attrs;
    std::string text;
    bool kept;
    bool flag;
  };
  // Either attribute can set the flag, and of the values tried 'true' and '1' do, while 'TRUE',
  // 'yes' and '0' do not; a useless value in one attribute does not mask a good one in the other.
  // Base64 is read strictly apart from white space around it: in "AB==" the B stands for 000001,
  // whose low four bits lie beyond the one decoded byte and would have to be zero.
  const std::vector<KeyCase> cases = {
      {"rid='1' prekey='1'", "AAAA", true, true},
      {"rid='1' kex='true'", "AAAA", true, true},
      {"rid='1' prekey='yes' kex='true'", "AAAA", true, true},
      {"rid='1' prekey='TRUE'", "AAAA", true, false},
      {"rid='1' kex='0'", "AAAA", true, false},
      {"rid='1'", " \n AAAA \r\n", true, false},  // white space around valid base64
      {"rid='1'", "AAA", false, false},           // padding missing
      {"rid='1'", "AB==", false, false},          // non-zero trailing bits
      {"rid='1'", "A A=", false, false},
      {"", "AAAA", false, false},  // no rid
      {"rid='-1'", "AAAA", false, false},
  };
  for (const auto& c : cases) {
    // The first key is a fixed valid one, AQI= for the bytes 1 and 2. It shows in each row that a
    // bad second key is dropped by itself and takes neither its neighbour nor the message with it.
    const std::string xml =
        "<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='3'>"
        "<key rid='2'>AQI=</key><key " +
        c.attrs + ">" + c.text + "</key><iv>AAAA</iv></header></encrypted>";
    auto parsed = parse_encrypted(parse_xml(xml));
    ASSERT_TRUE(parsed) << c.attrs;
    // Fatal, because keys[1] is read below and would be out of range if a key that should be kept
    // had been dropped.
    ASSERT_EQ(parsed->keys.size(), c.kept ? 2u : 1u) << c.attrs << c.text;
    EXPECT_EQ(parsed->keys[0].data, (Bytes{1, 2}));
    if (c.kept) {
      EXPECT_EQ(parsed->keys[1].prekey, c.flag) << c.attrs;
    }
  }
}

// A payload that does not decode reads as no payload, not as an error, so a caller sees the same
// result as for a message that carries keys alone.
TEST(ProtocolElements, PayloadThatIsNoBase64IsAbsent) {
  auto parsed = parse_encrypted(parse_xml(
      "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='3'/><payload>!!</payload></encrypted>"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->payload);
}

TEST(ProtocolElements, FindKeysPrefersTheGroupOfTheJid) {
  const xmpp::Element element = parse_xml(
      "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='3'>"
      "<keys jid='a@x'><key rid='7'>AQ==</key><key rid='8'>Bw==</key></keys>"
      "<keys jid='b@x'><key rid='7'>Ag==</key></keys>"
      "<keys><key rid='7'>Aw==</key><key rid='x'>BA==</key></keys>"
      "</header></encrypted>");
  // The id 7 occurs in all three groups. The group of the wanted JID comes first (Ag== is 2), and
  // the others still follow in document order: a@x (AQ== is 1), then the group without a jid (Aw==
  // is 3).
  auto keys = find_keys_for(element, "b@x", 7);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].data, Bytes{2});
  EXPECT_EQ(keys[1].data, Bytes{1});
  EXPECT_EQ(keys[2].data, Bytes{3});
  // One entry per key with a readable rid, in document order and with duplicates kept; the key
  // whose rid is 'x' adds nothing.
  EXPECT_EQ(addressed_devices(element), (std::vector<std::uint32_t>{7, 8, 7, 7}));
  EXPECT_TRUE(find_keys_for(parse_xml("<encrypted xmlns='urn:xmpp:omemo:2'/>"), "b@x", 7).empty());
}

// The reader has three outcomes: an error for a malformed opt-out, an empty optional for an
// element that is something else, and a filled optional. That is why both layers are tested before
// a field is read.
TEST(ProtocolElements, OptOutTable) {
  auto read = [](std::string_view xml) { return read_omemo2_opt_out(parse_xml(xml)); };
  auto plain = read("<opt-out xmlns='urn:xmpp:omemo:2' xml:lang='en'> \n\t</opt-out>");
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE((*plain)->reason);
  // Text on both sides of a nested element is joined, so 'bu' and 'sy' give 'busy', and the
  // unknown sibling <x/> is ignored.
  auto busy = read("<opt-out xmlns='urn:xmpp:omemo:2'><reason>bu<b/>sy</reason><x/></opt-out>");
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((*busy)->reason, "busy");
  auto twice =
      read("<opt-out xmlns='urn:xmpp:omemo:2'><reason>a</reason><reason>b</reason></opt-out>");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "Omemo2OptOut element must not have more than one child in field 'reason'.");
  auto text = read("<opt-out xmlns='urn:xmpp:omemo:2'>no</opt-out>");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Unexpected text content");
  auto other = read("<opt-out xmlns='eu.siacs.conversations.axolotl'/>");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(ProtocolElements, StoreHint) {
  const xmpp::Element hint = build_store_hint();
  EXPECT_TRUE(hint.is("store", "urn:xmpp:hints"));
  EXPECT_TRUE(hint.nodes().empty());
}

TEST(ProtocolLegacyPayload, RoundTripAndSizes) {
  // The sizes cover empty input and both sides of the 16-byte AES block. GCM adds no padding, so
  // ciphertext and plaintext are equally long, and the 16-byte tag travels behind the 16-byte key,
  // which makes 32 bytes of key material.
  for (std::size_t size : {0u, 1u, 15u, 16u, 1000u}) {
    const Bytes plain(size, 0x61);
    auto body = encrypt_body_legacy(plain);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(body->key_material.size(), 32u);
    EXPECT_EQ(body->iv.size(), 12u);
    EXPECT_EQ(body->payload.size(), size);
    auto back = decrypt_body_legacy(body->key_material.view(), body->iv, body->payload);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

TEST(ProtocolLegacyPayload, FailureTable) {
  auto body = encrypt_body_legacy(bytes_of("hello"));
  ASSERT_TRUE(body);
  const Bytes km(body->key_material.view().begin(), body->key_material.view().end());
  // Takes the bytes by value, so each row damages its own copy and the sealed original stays
  // intact for the next one.
  auto flipped = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  struct LegacyCase {
    std::string name;
    Bytes key_material;
    Bytes iv;
    Bytes payload;
    std::string error_prefix;
  };
  // Of the 32 bytes of key material, 0 to 15 are the key and 16 to 31 the tag, so index 20 damages
  // the tag and index 0 the key. GCM cannot tell these from a changed payload, hence one text for
  // all three. The two length rows carry the actual size in their text, 31 and 16.
  const std::vector<LegacyCase> cases = {
      {"short key", Bytes(km.begin(), km.begin() + 31), body->iv, body->payload,
       "oldmemo key||tag too short: 31"},
      {"long iv", km, Bytes(16, 0), body->payload, "oldmemo iv must be 12 bytes, got 16"},
      {"flipped payload", km, body->iv, flipped(body->payload, 0),
       "aes128gcm decrypt (likely bad key/tag): "},
      {"flipped tag", flipped(km, 20), body->iv, body->payload,
       "aes128gcm decrypt (likely bad key/tag): "},
      {"flipped key", flipped(km, 0), body->iv, body->payload,
       "aes128gcm decrypt (likely bad key/tag): "},
  };
  for (const auto& c : cases) {
    auto result = decrypt_body_legacy(c.key_material, c.iv, c.payload);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.error_prefix))
        << c.name << ": " << result.error().message();
  }
}

TEST(ProtocolLegacyPayload, LongKeyMaterialCarriesPayloadBytes) {
  // 48 bytes of key material: bytes 16..47 follow the payload, the last 16 are the tag.
  auto body = encrypt_body_legacy(bytes_of("0123456789abcdefXYZ"));
  ASSERT_TRUE(body);
  // The plaintext has 19 bytes, so moving the last 16 of the ciphertext behind the key leaves 3 in
  // front. The key material is then 16 + 16 + 16 = 48 bytes, and decryption has to put the 3 and
  // the 16 ciphertext bytes together again in that order.
  Bytes km(body->key_material.view().begin(), body->key_material.view().begin() + 16);
  km.insert(km.end(), body->payload.end() - 16, body->payload.end());
  km.insert(km.end(), body->key_material.view().begin() + 16, body->key_material.view().end());
  const Bytes front(body->payload.begin(), body->payload.end() - 16);
  auto back = decrypt_body_legacy(km, body->iv, front);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bytes_of("0123456789abcdefXYZ"));
}

// Throws on failure for the same reason as parse_xml: it returns a value, which rules out a fatal
// assertion. The 80 bytes of output have to match the length omemo2_derive yields, since the two
// are compared whole.
Bytes reference_hkdf(std::span<const std::uint8_t> key) {
  // OpenSSL's HKDF through the one-shot EVP_PKEY interface, a path independent of ours.
  Bytes out(80);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  const Bytes salt(32, 0);
  const std::string info = "OMEMO Payload";
  std::size_t len = out.size();
  // The calls run from left to right and stop at the first failure. A null context has to be
  // caught before it is used, and derivation has to be initialised before digest, salt, key and
  // info can be set.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), 32) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    throw std::runtime_error("reference HKDF failed");
  }
  return out;
}

TEST(ProtocolOmemo2Payload, DeriveEqualsStandardHkdf) {
  Bytes key(32);
  for (int round = 0; round < 8; ++round) {
    // The first round uses a fixed key, which makes one comparison the same on each run; the other
    // seven draw random ones. The round number printed on failure tells them apart.
    if (round == 0) {
      std::fill(key.begin(), key.end(), 0);
    } else {
      ASSERT_TRUE(tessarin_crypto::omemo::crypto::random_bytes(key));
    }
    const auto derived = omemo2_derive(key);
    ASSERT_EQ(derived.size(), 80u);
    EXPECT_EQ(Bytes(derived.view().begin(), derived.view().end()), reference_hkdf(key)) << round;
  }
}

TEST(ProtocolOmemo2Payload, RoundTripAndSizes) {
  // CBC padding adds 1 to 16 bytes, a whole block when the size is already a multiple of 16: 0 and
  // 15 become 16, 16 becomes 32 and 1000 becomes 1008. The key material is the 32-byte payload key
  // followed by 16 bytes of the HMAC.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Bytes plain(size, 0x62);
    auto sealed = encrypt_payload_two(plain);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(sealed->key_material.size(), 48u);
    EXPECT_EQ(sealed->ciphertext.size(), (size / 16 + 1) * 16) << size;
    auto back = decrypt_payload_two(sealed->key_material.view(), sealed->ciphertext);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

TEST(ProtocolOmemo2Payload, FailureTable) {
  auto sealed = encrypt_payload_two(bytes_of("hello world"));
  ASSERT_TRUE(sealed);
  const Bytes km(sealed->key_material.view().begin(), sealed->key_material.view().end());
  auto flipped = [](Bytes b, std::size_t i) {
    b[i] ^= 0x80;
    return b;
  };
  const std::string hmac_text = "omemo:2 HMAC verify failed (bad key or tampered payload)";
  // A 15-byte ciphertext whose truncated HMAC matches, to reach the CBC step.
  const Bytes short_ct(15, 0x11);
  Bytes short_km(km.begin(), km.begin() + 32);
  {
    const auto derived = omemo2_derive(short_km);
    // Bytes 32 to 63 of the derived output are the HMAC key, and 16 bytes of the result are what
    // goes behind the payload key.
    const auto mac = hmac_sha256(derived.view().subspan(32, 32), short_ct);
    short_km.insert(short_km.end(), mac.begin(), mac.begin() + 16);
  }
  struct TwoCase {
    std::string name;
    Bytes key_material;
    Bytes ciphertext;
    std::string error_prefix;
  };
  // "hello world" has 11 bytes and pads to one 16-byte block, so index 15 is its last byte. The
  // HMAC is checked before decryption, and changing the payload key changes the derived HMAC key
  // too, so four different kinds of damage end in the same text. The last row passes that check
  // and then fails because 15 bytes are not a whole block.
  const std::vector<TwoCase> cases = {
      {"47-byte key material", Bytes(km.begin(), km.end() - 1), sealed->ciphertext,
       "omemo:2 key||mac wrong length: 47 (want 48)"},
      {"flipped ciphertext bit", km, flipped(sealed->ciphertext, 3), hmac_text},
      {"flipped last ciphertext bit", km, flipped(sealed->ciphertext, 15), hmac_text},
      {"flipped truncated HMAC", flipped(km, 47), sealed->ciphertext, hmac_text},
      {"flipped payload key", flipped(km, 0), sealed->ciphertext, hmac_text},
      {"15-byte ciphertext", short_km, short_ct, "aes256cbc decrypt: "},
  };
  for (const auto& c : cases) {
    auto result = decrypt_payload_two(c.key_material, c.ciphertext);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.error_prefix))
        << c.name << ": " << result.error().message();
  }
}

TEST(ProtocolOmemo2Payload, BadPaddingIsRefusedAfterTheHmac) {
  // A block that decrypts to a last byte outside 1..16 under a key whose HMAC matches.
  Bytes km(32, 0x05);
  const auto derived = omemo2_derive(km);
  // A random block ends in valid padding about once in 256 tries, usually through a last byte of
  // 1, so the loop normally stops in its first round and 64 hits in a row are practically
  // impossible. The HMAC is computed anew for each block, which leaves the padding as the reason
  // for the refusal.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes block(16);
    ASSERT_TRUE(tessarin_crypto::omemo::crypto::random_bytes(block));
    const auto mac = hmac_sha256(derived.view().subspan(32, 32), block);
    Bytes full = km;
    full.insert(full.end(), mac.begin(), mac.begin() + 16);
    auto result = decrypt_payload_two(full, block);
    if (result) continue;  // a random block rarely ends in valid padding
    EXPECT_TRUE(result.error().message().starts_with("aes256cbc decrypt: "))
        << result.error().message();
    return;
  }
  FAIL() << "every random block had valid padding";
}

TEST(ProtocolEnvelope, BuildOrderAndBodies) {
  // Three bodies with three fates: the one without a language becomes body, 'de' goes to
  // extra_bodies, and 'fr', whose text is empty, is gone when the envelope is read back.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"", "hi"}, {"de", "hallo"}, {"fr", ""}};
  const std::vector<xmpp::Element> payloads = {xmpp::Element("x", "urn:example")};
  const xmpp::Element envelope =
      build_sce_content(bodies, "me@x", "b@x", "2026-01-02T03:04:05+00:00", payloads);
  std::vector<std::string> names;
  for (const auto& child : envelope.children()) {
    names.push_back(child.name());
    EXPECT_EQ(child.ns(), kSceNs);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content", "from", "to", "time", "rpad"}));
  const std::string rpad = envelope.child("rpad", kSceNs)->text();
  // 24 base64 characters ending in two padding signs stand for 24 / 4 * 3 - 2 = 16 bytes. The
  // content itself is not compared.
  EXPECT_EQ(rpad.size(), 24u);
  EXPECT_TRUE(rpad.ends_with("=="));
  auto parsed = parse_sce(parse_xml(envelope.to_string()));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->body, "hi");
  EXPECT_EQ(parsed->body_lang, "");
  EXPECT_EQ(parsed->extra_bodies,
            (std::vector<std::pair<std::string, std::string>>{{"de", "hallo"}}));
  ASSERT_EQ(parsed->payloads.size(), 1u);
  EXPECT_TRUE(parsed->payloads[0].is("x", "urn:example"));
  EXPECT_EQ(parsed->from, "me@x");
  EXPECT_EQ(parsed->to, "b@x");
  EXPECT_EQ(parsed->time, "2026-01-02T03:04:05+00:00");

  // One body with empty text: an empty content.
  const std::vector<std::pair<std::string, std::string>> empty = {{"en", ""}};
  EXPECT_TRUE(
      build_sce_content(empty, "a", "b", "t", {}).child("content", kSceNs)->nodes().empty());
}

TEST(ProtocolEnvelope, ReadingTable) {
  const std::string rpad = "<rpad>AAAAAAAAAAAAAAAAAAAAAA==</rpad>";
  const std::string sce = "urn:xmpp:sce:1";
  // Children without an xmlns of their own inherit the one of the envelope, which is what
  // separates the plain rows from those named 'elsewhere' and 'foreign'.
  auto envelope = [&](const std::string& inner) {
    return "<envelope xmlns='" + sce + "'>" + inner + "</envelope>";
  };
  struct SceCase {
    std::string name;
    std::string xml;
    std::string error;  // empty: reads
  };
  // The texts also fix the order of the checks: with two times and two rpads, it is rpad that has
  // to be reported. Foreign namespaces are treated by affix: a foreign <rpad> counts as missing,
  // while a foreign <from> is an error of its own, even though from, to and time may be left out
  // altogether, as the last row shows.
  const std::vector<SceCase> cases = {
      {"wrong element", "<envelope xmlns='urn:x'/>",
       "SCE payload is not an urn:xmpp:sce:1 <envelope>"},
      {"no content", envelope(rpad), "SCE envelope must contain exactly one <content>"},
      {"two contents", envelope("<content/><content/>" + rpad),
       "SCE envelope must contain exactly one <content>"},
      {"two rpads before two times",
       envelope("<content/><time stamp='1'/><time stamp='2'/>" + rpad + rpad),
       "SCE envelope contains duplicate <rpad> affix"},
      {"two froms", envelope("<content/><from jid='a'/><from jid='b'/>" + rpad),
       "SCE envelope contains duplicate <from> affix"},
      {"no rpad", envelope("<content/><from jid='a'/><to jid='b'/><time stamp='t'/>"),
       "OMEMO 2 SCE envelope is missing mandatory <rpad>"},
      {"rpad elsewhere", envelope("<content/><rpad xmlns='urn:x'>AA==</rpad>"),
       "OMEMO 2 SCE envelope is missing mandatory <rpad>"},
      {"from elsewhere", envelope("<content/><from xmlns='urn:x' jid='a'/>" + rpad),
       "SCE standard child has the wrong namespace"},
      {"foreign body", envelope("<content><body xmlns='urn:x'>hi</body></content>" + rpad),
       "SCE content contains an invalid <body>"},
      {"empty from", envelope("<content/><from jid=''/>" + rpad), "SCE <from> is missing jid"},
      {"time without stamp", envelope("<content/><time/>" + rpad), "SCE <time> is missing stamp"},
      {"no affixes", envelope("<content/>" + rpad), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sce(parse_xml(c.xml));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
      EXPECT_FALSE(parsed->from || parsed->to || parsed->time) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

TEST(ProtocolEnvelope, ContentFilter) {
  auto parsed = parse_sce(parse_xml(
      "<envelope xmlns='urn:xmpp:sce:1'><content>"
      "<body xmlns='jabber:client'>hi</body><store xmlns='urn:xmpp:hints'/>"
      "<delay xmlns='urn:xmpp:delay' stamp='x'/><origin-id xmlns='urn:xmpp:sid:0' id='1'/>"
      "<x xmlns='http://jabber.org/protocol/muc#user'/><reply xmlns='urn:xmpp:reply:0'/>"
      "</content><rpad>AA==</rpad></envelope>"));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The body goes to its own field, and the store hint and origin-id are dropped. delay and the
  // muc#user x stay, although is_sce_public_stanza_payload answers true for both in the next test,
  // so this filter and that predicate are not interchangeable.
  std::vector<std::string> kept;
  for (const auto& payload : parsed->payloads) kept.push_back(payload.name());
  EXPECT_EQ(kept, (std::vector<std::string>{"delay", "x", "reply"}));
}

TEST(ProtocolEnvelope, PublicStanzaChildren) {
  struct PublicCase {
    std::string name;
    std::string ns;
    bool is_public;
  };
  // Name and namespace are judged together: x in the muc#user namespace is public, while item in
  // the same namespace is not.
  const std::vector<PublicCase> cases = {
      {"store", "urn:xmpp:hints", true},
      {"origin-id", "urn:xmpp:sid:0", true},
      {"encryption", "urn:xmpp:eme:0", true},
      {"addresses", "http://jabber.org/protocol/address", true},
      {"delay", "urn:xmpp:delay", true},
      {"occupant-id", "urn:xmpp:occupant-id:0", true},
      {"x", "http://jabber.org/protocol/muc#user", true},
      {"item", "http://jabber.org/protocol/muc#user", false},
      {"body", "jabber:client", false},
      {"reply", "urn:xmpp:reply:0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sce_public_stanza_payload(xmpp::Element(c.name, c.ns)), c.is_public) << c.name;
  }
}

TEST(ProtocolEnvelope, TimeStampFractions) {
  using xmpp::xep::datetime::format_utc_fraction;
  using xmpp::xep::datetime::UtcDesignator;
  struct StampCase {
    std::uint32_t nanos;
    std::string expected;
  };
  // 1767323045 is 2026-01-02 03:04:05 UTC. The fraction has 0, 3, 6 or 9 digits, the fewest that
  // lose nothing: 100000 ns is 0.0001 s, which does not fit three digits and so becomes .000100,
  // and a single nanosecond needs all nine.
  const std::vector<StampCase> cases = {
      {0, "2026-01-02T03:04:05+00:00"},
      {500000000, "2026-01-02T03:04:05.500+00:00"},
      {123456000, "2026-01-02T03:04:05.123456+00:00"},
      {1, "2026-01-02T03:04:05.000000001+00:00"},
      {100000, "2026-01-02T03:04:05.000100+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_fraction(1767323045, c.nanos, UtcDesignator::Offset), c.expected);
  }
  EXPECT_EQ(format_utc_fraction(1767323045, 5000000, UtcDesignator::Z), "2026-01-02T03:04:05.005Z");
}

}  // namespace protocol_test
}  // namespace
