/*
 * Builds and reads the XML that carries OMEMO messages and does the payload cryptography beneath
 * it, keeping no state between calls. Outgoing text goes through encrypt_body_legacy, or through
 * build_sce_content and then encrypt_payload_two, giving a ciphertext and key material; the caller
 * encrypts that key material per device and hands the results to a builder. For incoming elements,
 * parse_encrypted and find_keys_for yield the per-device keys, and the key material recovered from
 * one of them goes to the matching decrypt function. Malformed input comes back as none or as an
 * error, while a failing HKDF or envelope padding throws.
 */
#include "tessarin_crypto/omemo/protocol.hpp"

#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "xmpp/ns.hpp"

namespace tessarin_crypto::omemo::protocol {

namespace {

constexpr std::size_t kGcmTag = 16;
// The legacy key and the GCM tag are both 16 bytes, which is why decrypt_body_legacy can state its
// minimum of 32 bytes as twice this value.
constexpr std::size_t kLegacyKey = 16;
constexpr std::size_t kLegacyIv = 12;
// Length of the random secret sent to the devices. It is not used as the AES key itself:
// omemo2_derive turns it into the working keys.
constexpr std::size_t kPayloadKey = 32;
// Half of the 32-byte HMAC-SHA-256 output; both the sender and the receiver use the first half.
constexpr std::size_t kTruncatedMac = 16;
constexpr std::size_t kCbcBlock = 16;

// Lets the context be released on every return path, including the failing ones; OpenSSL also
// clears the key state held in it when it is freed.
struct ProtocolCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ProtocolCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ProtocolCipherFree>;

// The newest reason on OpenSSL's error queue, which is emptied; `fallback` when there is none.
std::string openssl_reason(std::string_view fallback) {
  // ERR_get_error takes one code off the queue of this thread. The rest is then cleared so that a
  // later, unrelated failure does not report a leftover reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// A view, not a copy: the bytes must stay alive and unchanged for as long as the result is used.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent attribute and any other spelling, such as "TRUE" or "yes", count as false.
bool flag_word(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "true");
}

// The flag attribute is written only when set, since readers take its absence as false. The caller
// picks its name because the two versions differ: "prekey" for legacy, "kex" for OMEMO 2.
void append_key(xmpp::Element& parent, std::string_view ns, const EncryptedKey& key,
                std::string_view flag_name) {
  xmpp::Element element("key", std::string(ns));
  element.set_attr("rid", std::to_string(key.rid));
  if (key.prekey) element.set_attr(std::string(flag_name), "true");
  element.append_text(encode_base64(key.data));
  parent.append(std::move(element));
}

xmpp::Element text_element(std::string name, std::string_view ns, std::string_view text) {
  xmpp::Element element(std::move(name), std::string(ns));
  element.append_text(text);
  return element;
}

// Null when there is no such child, so callers test the result before using it.
const xmpp::Element* first_named(const xmpp::Element& parent, std::string_view name) {
  return parent.children_named(name).first();
}

bool is_omemo_ns(std::string_view ns) {
  return ns == device::kLegacyNs || ns == device::kOmemo2Ns;
}

// Calls `each` for every "key" of the header, direct or inside a "keys" group, in order.
template <class F>
void for_each_header_key(const xmpp::Element& header, F&& each) {
  for (const auto& child : header.children()) {
    if (child.name() == "key") {
      // A null group marks a key that sits directly in the header, as build_encrypted_legacy
      // writes it. Keys in a group come with their "keys" element, from which find_keys_for reads
      // the JID.
      each(child, static_cast<const xmpp::Element*>(nullptr));
    } else if (child.name() == "keys") {
      for (const auto& key : child.children_named("key")) each(key, &child);
    }
  }
}

}  // namespace

std::optional<Bytes> decode_base64_text(std::string_view text) {
  auto decoded = base::base64::decode(base::trim_white_space(text));
  if (!decoded) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return base::base64::encode(as_text(bytes));
}

// One leading plus is dropped, then the rest must be digits: "+7" and "007" give 7, while "++7",
// "-7" and "+" give none.
std::optional<std::uint32_t> parse_device_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits can still be too many for 32 bits: "4294967295" is accepted, "4294967296" makes
  // from_chars report out of range and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The keys lie directly in the header, followed by the IV; the payload is a sibling of the header.
// Without a payload the element still carries the keys and the IV, which is how key material alone
// is sent.
xmpp::Element build_encrypted_legacy(const EncryptedMessage& message) {
  const std::string_view ns = device::kLegacyNs;
  xmpp::Element encrypted("encrypted", std::string(ns));
  xmpp::Element header("header", std::string(ns));
  header.set_attr("sid", std::to_string(message.sid));
  for (const auto& key : message.keys) append_key(header, ns, key, "prekey");
  header.append(text_element("iv", ns, encode_base64(message.iv)));
  encrypted.append(std::move(header));
  if (message.payload)
    encrypted.append(text_element("payload", ns, encode_base64(*message.payload)));
  return encrypted;
}

// Unlike the legacy form, keys are grouped by recipient JID and there is no IV element, because
// the receiver derives the IV from the payload key.
xmpp::Element build_encrypted_two(std::uint32_t sid, const std::vector<KeyGroup>& groups,
                                  const std::optional<Bytes>& payload) {
  const std::string_view ns = device::kOmemo2Ns;
  xmpp::Element encrypted("encrypted", std::string(ns));
  xmpp::Element header("header", std::string(ns));
  header.set_attr("sid", std::to_string(sid));
  for (const auto& group : groups) {
    xmpp::Element keys("keys", std::string(ns));
    keys.set_attr("jid", group.jid);
    for (const auto& key : group.keys) append_key(keys, ns, key, "kex");
    header.append(std::move(keys));
  }
  encrypted.append(std::move(header));
  if (payload) encrypted.append(text_element("payload", ns, encode_base64(*payload)));
  return encrypted;
}

xmpp::Element build_store_hint() {
  return xmpp::Element("store", std::string(kHintsNs));
}

// The device number and the base64 data must both be readable, otherwise the whole key is none.
// Either flag name is accepted whatever the namespace, so one reader serves both versions.
std::optional<EncryptedKey> decode_key(const xmpp::Element& key) {
  auto rid_text = key.attr("rid");
  if (!rid_text) return std::nullopt;
  auto rid = parse_device_number(*rid_text);
  if (!rid) return std::nullopt;
  auto data = decode_base64_text(key.text());
  if (!data) return std::nullopt;
  const bool prekey = flag_word(key.attr("prekey")) || flag_word(key.attr("kex"));
  return EncryptedKey{std::move(*data), *rid, prekey};
}

// Does not look at the name or namespace of the element itself; parse_encrypted checks those
// before calling it.
std::optional<std::uint32_t> sender_device_id(const xmpp::Element& element) {
  const xmpp::Element* header = first_named(element, "header");
  if (header == nullptr) return std::nullopt;
  auto sid = header->attr("sid");
  if (!sid) return std::nullopt;
  return parse_device_number(*sid);
}

// Name, namespace, header and sender number are required. Beyond these the reader is tolerant, so
// one damaged part does not hide the others.
std::optional<EncryptedMessage> parse_encrypted(const xmpp::Element& element) {
  if (element.name() != "encrypted" || !is_omemo_ns(element.ns())) return std::nullopt;
  const xmpp::Element* header = first_named(element, "header");
  if (header == nullptr) return std::nullopt;
  auto sid = sender_device_id(element);
  if (!sid) return std::nullopt;
  EncryptedMessage message;
  message.sid = *sid;
  if (const xmpp::Element* iv = first_named(*header, "iv")) {
    // A missing or undecodable IV leaves this empty instead of failing the parse. For a legacy
    // message, decrypt_body_legacy later rejects any length other than 12.
    message.iv = decode_base64_text(iv->text()).value_or(Bytes{});
  }
  for_each_header_key(*header, [&](const xmpp::Element& key, const xmpp::Element*) {
    // An unreadable key is skipped, so keys for other devices in the same header remain usable.
    if (auto decoded = decode_key(key)) message.keys.push_back(std::move(*decoded));
  });
  if (const xmpp::Element* payload = first_named(element, "payload")) {
    // A payload that does not decode ends up as none, the same as one that is absent.
    message.payload = decode_base64_text(payload->text());
  }
  return message;
}

// Device numbers are matched across all groups, and two JIDs can use the same number. If groups
// a@x and b@x both hold a key for device 5, a search for b@x returns the key of b@x first and that
// of a@x after it, so a caller trying them in order starts with the likeliest.
std::vector<EncryptedKey> find_keys_for(const xmpp::Element& element, std::string_view jid,
                                        std::uint32_t device) {
  std::vector<EncryptedKey> addressed;
  std::vector<EncryptedKey> others;
  const xmpp::Element* header = first_named(element, "header");
  if (header == nullptr) return addressed;
  for_each_header_key(*header, [&](const xmpp::Element& key, const xmpp::Element* group) {
    auto decoded = decode_key(key);
    if (!decoded || decoded->rid != device) return;
    // The JID is compared as exact text. A direct key, or a group without a "jid" attribute, never
    // matches and goes to the others, so in a legacy header every match ends up there.
    const bool to_jid = group != nullptr && group->attr("jid") == std::optional(jid);
    (to_jid ? addressed : others).push_back(std::move(*decoded));
  });
  addressed.insert(addressed.end(), std::make_move_iterator(others.begin()),
                   std::make_move_iterator(others.end()));
  return addressed;
}

// Reads the number alone, so a key whose data does not decode is still listed, unlike in
// parse_encrypted. Order and duplicates are kept as they stand in the header.
std::vector<std::uint32_t> addressed_devices(const xmpp::Element& element) {
  std::vector<std::uint32_t> devices;
  const xmpp::Element* header = first_named(element, "header");
  if (header == nullptr) return devices;
  for_each_header_key(*header, [&](const xmpp::Element& key, const xmpp::Element*) {
    auto rid = key.attr("rid");
    if (!rid) return;
    if (auto id = parse_device_number(*rid)) devices.push_back(*id);
  });
  return devices;
}

// Has three outcomes: an error for a malformed notice, success holding none for a different
// element, and success holding a value for a notice. Callers must check both layers.
base::Result<std::optional<Omemo2OptOut>> read_omemo2_opt_out(const xmpp::Element& element) {
  if (!element.is("opt-out", device::kOmemo2Ns)) return std::optional<Omemo2OptOut>();
  Omemo2OptOut opt_out;
  for (const auto& node : element.nodes()) {
    if (const std::string* text = node.text()) {
      // White space between child elements, as in indented XML, is allowed; any other direct text
      // is an error. Child elements other than "reason" are passed over.
      if (text->find_first_not_of(" \t\n\r") != std::string::npos) {
        return base::fail("Unexpected text content");
      }
    } else if (const xmpp::Element* child = node.element();
               child != nullptr && child->is("reason", device::kOmemo2Ns)) {
      // Tests whether a reason was seen, not whether it has text, so an empty first "reason"
      // followed by another one is still an error.
      if (opt_out.reason) {
        return base::fail(
            "Omemo2OptOut element must not have more than one child in field 'reason'.");
      }
      opt_out.reason = child->text();
    }
  }
  return std::optional<Omemo2OptOut>(std::move(opt_out));
}

base::Result<Bytes> aes128_gcm_seal(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> plaintext) {
  ProtocolCipherCtx ctx(EVP_CIPHER_CTX_new());
  // The lengths are tested first because OpenSSL gets bare pointers and would read 16 and 12 bytes
  // whatever the spans hold. The cipher is set before the IV length, and the key and IV are given
  // last, once that length is fixed.
  if (key.size() != kLegacyKey || iv.size() != kLegacyIv || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kLegacyIv),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
    return base::fail(openssl_reason("the cipher refused the key"));
  }
  // GCM output is as long as its input, so the tag starts right after it: 5 bytes of plaintext
  // give 21 bytes, with the tag at offsets 5 to 20.
  Bytes sealed(plaintext.size() + kGcmTag);
  int written = 0;
  int final_written = 0;
  // An empty plaintext skips the update call, as its data pointer may be null; the result is then
  // just the 16-byte tag. The tag can be fetched only after the final call.
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTag),
                          sealed.data() + plaintext.size()) != 1) {
    return base::fail(openssl_reason("encryption failed"));
  }
  return sealed;
}

base::Result<Bytes> aes128_gcm_open(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kGcmTag || key.size() != kLegacyKey || iv.size() != kLegacyIv) {
    return base::fail("invalid key, nonce or input length");
  }
  // Cannot wrap around, because input shorter than a tag was refused above. Input of exactly 16
  // bytes gives 0 and stands for an empty plaintext.
  const std::size_t data_len = sealed.size() - kGcmTag;
  ProtocolCipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes plaintext(data_len);
  int written = 0;
  int final_written = 0;
  // The tag is only read, but OpenSSL's control call takes a non-const pointer.
  std::array<std::uint8_t, kGcmTag> tag{};
  std::memcpy(tag.data(), sealed.data() + data_len, kGcmTag);
  // The steps run in order and stop at the first failure. The expected tag has to be set before
  // the final call, since that call is the one that compares it.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kLegacyIv),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
      (data_len == 0 || EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, sealed.data(),
                                          static_cast<int>(data_len)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTag), tag.data()) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) == 1;
  if (!ok) {
    // The update call has already written decrypted bytes before the tag was checked, so they are
    // wiped rather than left behind in freed memory.
    secret::wipe(plaintext.data(), plaintext.size());
    return base::fail(openssl_reason("authentication failed"));
  }
  return plaintext;
}

// Each call draws a new key and nonce, so a pair is not used for two messages; GCM breaks down
// when that happens. The key material returned is 32 bytes: the key, then the tag.
base::Result<LegacyBody> encrypt_body_legacy(std::span<const std::uint8_t> plaintext) {
  SecretBytes key(kLegacyKey);
  Bytes iv(kLegacyIv);
  if (!crypto::random_bytes(key.mutable_view()) || !crypto::random_bytes(iv)) {
    return base::fail("aes128gcm key: random generator failed");
  }
  auto sealed = aes128_gcm_seal(key.view(), iv, plaintext);
  if (!sealed) return base::fail("aes128gcm encrypt: " + sealed.error().message());
  // The payload is the front part; the tag goes after the key in the key material.
  LegacyBody body;
  body.key_material = std::move(key);
  // The tag must be copied before the resize below cuts it off. With a 5-byte body, sealed holds
  // 21 bytes: the last 16 move here and the first 5 become the payload.
  body.key_material.append(std::span(*sealed).last(kGcmTag));
  sealed->resize(plaintext.size());
  body.iv = std::move(iv);
  body.payload = std::move(*sealed);
  return body;
}

base::Result<Bytes> decrypt_body_legacy(std::span<const std::uint8_t> key_material,
                                        std::span<const std::uint8_t> iv,
                                        std::span<const std::uint8_t> ciphertext) {
  // The smallest valid input is a 16-byte key plus a 16-byte tag; longer material is accepted. The
  // check also keeps the iterator arithmetic below within the span.
  if (key_material.size() < 2 * kLegacyKey) {
    return base::fail("oldmemo key||tag too short: " + std::to_string(key_material.size()));
  }
  if (iv.size() != kLegacyIv) {
    return base::fail("oldmemo iv must be " + std::to_string(kLegacyIv) + " bytes, got " +
                      std::to_string(iv.size()));
  }
  // Everything after the key belongs to the GCM output; its last 16 bytes are the tag.
  Bytes combined(ciphertext.begin(), ciphertext.end());
  // Puts the ciphertext and tag back into the layout that aes128_gcm_open expects. With 3 bytes of
  // ciphertext and 32 of key material, combined is 19 bytes; with 34 of key material it is 21, and
  // the 2 extra bytes count as ciphertext.
  combined.insert(combined.end(), key_material.begin() + kLegacyKey, key_material.end());
  auto opened = aes128_gcm_open(key_material.first(kLegacyKey), iv, combined);
  if (!opened) {
    return base::fail("aes128gcm decrypt (likely bad key/tag): " + opened.error().message());
  }
  return opened;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> mac{};
  // An empty key is an all-zero block either way; OpenSSL wants a non-null pointer.
  static constexpr std::uint8_t kEmptyKey[1] = {0};
  std::size_t written = 0;
  // Stands in for the null pointer an empty span may have; the length passed is still 0, so this
  // byte does not enter the MAC.
  static constexpr std::uint8_t kNoData[1] = {0};
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? kEmptyKey : key.data(),
            key.empty() ? 1 : key.size(), data.empty() ? kNoData : data.data(), data.size(),
            mac.data(), mac.size(), &written);
  return mac;
}

SecretBytes omemo2_derive(std::span<const std::uint8_t> payload_key) {
  // 32 + 32 + 16 bytes. The two payload functions rely on these offsets: AES-256 key at 0, HMAC
  // key at 32, CBC IV at 64.
  SecretBytes out(80);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  // A failed fetch leaves the context null as well, so the single test before the derivation
  // covers both. Being declared second, the context is released before the algorithm it was made
  // from.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  std::array<std::uint8_t, 32> salt{};
  char digest[] = "SHA256";
  char info[] = "OMEMO Payload";
  // The parameters hold pointers, not copies, so salt, digest and info must live until the
  // derivation is done. Length 0 tells OpenSSL to measure the digest name itself; info is passed
  // as its 13 characters without the terminating zero, which would otherwise change the derived
  // keys.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(payload_key.data()), payload_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, std::strlen(info)),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Only a broken OpenSSL gets here; a key of zeros would silently weaken every message.
    throw std::runtime_error("HKDF-SHA-256 unavailable: " + openssl_reason("no provider"));
  }
  return out;
}

namespace {

// AES-256-CBC with PKCS#7 padding in one pass.
bool protocol_cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
                  std::span<const std::uint8_t> in, Bytes& out) {
  ProtocolCipherCtx ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so one extra block is enough: 15 bytes encrypt to 16, and 16 bytes
  // encrypt to 32. Decryption gives less than its input and fits too.
  out.assign(in.size() + kCbcBlock, 0);
  int written = 0;
  int final_written = 0;
  // An empty input may come with a null pointer, so a real one is passed with length 0. Encrypting
  // nothing still produces one full block of padding.
  static constexpr std::uint8_t kNothing[1] = {0};
  const bool ok =
      ctx &&
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &written, in.empty() ? kNothing : in.data(),
                       static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) == 1;
  // When decrypting, the buffer may already hold plaintext by the time the padding is found to be
  // bad, so it is wiped before the vector is emptied.
  if (!ok) {
    secret::wipe(out.data(), out.size());
    out.clear();
    return false;
  }
  // Cuts the buffer to what was really written. Encrypting 5 bytes writes 0 in the update and 16
  // in the final call; the padding block is held back until then.
  out.resize(static_cast<std::size_t>(written + final_written));
  return true;
}

}  // namespace

base::Result<Omemo2Payload> encrypt_payload_two(std::span<const std::uint8_t> plaintext) {
  SecretBytes payload_key(kPayloadKey);
  if (!crypto::random_bytes(payload_key.mutable_view())) {
    return base::fail("omemo:2 payload key: random generator failed");
  }
  // The IV comes from the payload key too, so a new random key for each call also means a new IV,
  // and nothing but the key material has to be sent with the ciphertext.
  const SecretBytes derived = omemo2_derive(payload_key.view());
  Omemo2Payload out;
  if (!protocol_cbc(true, derived.data(), derived.data() + 64, plaintext, out.ciphertext)) {
    return base::fail("aes256cbc encrypt: " + openssl_reason("encryption failed"));
  }
  // The MAC covers the ciphertext, not the plaintext, which lets the receiver check it before
  // decrypting anything.
  auto mac = hmac_sha256(derived.view().subspan(32, 32), out.ciphertext);
  out.key_material = std::move(payload_key);
  // Key material becomes 32 + 16 = 48 bytes, the exact length decrypt_payload_two demands.
  out.key_material.append(std::span(mac).first(kTruncatedMac));
  secret::wipe(mac.data(), mac.size());
  return out;
}

base::Result<Bytes> decrypt_payload_two(std::span<const std::uint8_t> key_material,
                                        std::span<const std::uint8_t> ciphertext) {
  // An exact length, unlike the legacy minimum: the subspans and the comparison below read bytes 0
  // to 31 as the key and 32 to 47 as the MAC.
  if (key_material.size() != kPayloadKey + kTruncatedMac) {
    return base::fail("omemo:2 key||mac wrong length: " + std::to_string(key_material.size()) +
                      " (want 48)");
  }
  const SecretBytes derived = omemo2_derive(key_material.first(kPayloadKey));
  auto mac = hmac_sha256(derived.view().subspan(32, 32), ciphertext);
  // All 16 bytes are compared whatever the first difference.
  const bool authentic =
      CRYPTO_memcmp(mac.data(), key_material.data() + kPayloadKey, kTruncatedMac) == 0;
  secret::wipe(mac.data(), mac.size());
  if (!authentic) return base::fail("omemo:2 HMAC verify failed (bad key or tampered payload)");
  // Padding makes even an empty plaintext 16 bytes long, so an empty ciphertext cannot be valid,
  // nor can one of 20 bytes. As this follows the MAC check, it is reached only when the MAC
  // matched.
  if (ciphertext.empty() || ciphertext.size() % kCbcBlock != 0) {
    return base::fail("aes256cbc decrypt: ciphertext length " + std::to_string(ciphertext.size()) +
                      " is not a positive multiple of 16");
  }
  Bytes plaintext;
  if (!protocol_cbc(false, derived.data(), derived.data() + 64, ciphertext, plaintext)) {
    return base::fail("aes256cbc decrypt: " + openssl_reason("bad padding"));
  }
  return plaintext;
}

// The envelope is returned as an element; the caller serialises it and passes the bytes to
// encrypt_payload_two. The addresses and the stamp are written as given, without a check of their
// form.
xmpp::Element build_sce_content(std::span<const std::pair<std::string, std::string>> bodies,
                                std::string_view from, std::string_view to, std::string_view stamp,
                                std::span<const xmpp::Element> payloads) {
  const std::string ns(kSceNs);
  xmpp::Element envelope("envelope", ns);
  xmpp::Element content("content", ns);
  for (const auto& [lang, text] : bodies) {
    if (text.empty()) continue;
    // Bodies take the client namespace rather than that of the envelope; parse_sce refuses a body
    // in any other one.
    xmpp::Element body = text_element("body", xmpp::ns::kClient, text);
    if (!lang.empty()) body.set_attr("xml:lang", lang);
    content.append(std::move(body));
  }
  for (const auto& payload : payloads) content.append(payload);
  envelope.append(std::move(content));
  envelope.append(xmpp::Element("from", ns).set_attr("jid", std::string(from)));
  envelope.append(xmpp::Element("to", ns).set_attr("jid", std::string(to)));
  envelope.append(xmpp::Element("time", ns).set_attr("stamp", std::string(stamp)));
  std::array<std::uint8_t, 16> padding{};
  if (!crypto::random_bytes(padding)) {
    // Without the generator there is no safe way on; the payload key would fail next anyway.
    throw std::runtime_error("random generator failed");
  }
  // Written for every envelope, because parse_sce treats a missing "rpad" as an error. The 16
  // random bytes become 24 base64 characters.
  envelope.append(text_element("rpad", ns, encode_base64(padding)));
  return envelope;
}

// The six listed namespaces match whatever the element is called, so the result of
// build_store_hint stays in clear. In the last case the name counts as well: only "x" qualifies
// there, and other elements of that namespace do not.
bool is_sce_public_stanza_payload(const xmpp::Element& element) {
  static constexpr std::array<std::string_view, 6> kPublic = {
      "urn:xmpp:hints", "urn:xmpp:sid:0",
      "urn:xmpp:eme:0", "http://jabber.org/protocol/address",
      "urn:xmpp:delay", "urn:xmpp:occupant-id:0"};
  for (auto ns : kPublic) {
    if (element.ns() == ns) return true;
  }
  return element.is("x", "http://jabber.org/protocol/muc#user");
}

base::Result<ParsedSce> parse_sce(const xmpp::Element& envelope) {
  if (!envelope.is("envelope", kSceNs)) {
    return base::fail("SCE payload is not an urn:xmpp:sce:1 <envelope>");
  }
  // Counts children in the envelope namespace only. One of the same name in a different namespace
  // is not seen here, which is why a separate loop below looks for those.
  auto affixes = [&](std::string_view name) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& affix : envelope.children(name, kSceNs)) ++count;
    return count;
  };
  if (affixes("content") != 1) return base::fail("SCE envelope must contain exactly one <content>");
  for (std::string_view name : {"rpad", "time", "to", "from"}) {
    if (affixes(name) > 1) {
      return base::fail("SCE envelope contains duplicate <" + std::string(name) + "> affix");
    }
  }
  if (affixes("rpad") == 0) return base::fail("OMEMO 2 SCE envelope is missing mandatory <rpad>");
  for (const auto& child : envelope.children()) {
    const std::string& name = child.name();
    if ((name == "content" || name == "from" || name == "to" || name == "time" || name == "rpad") &&
        child.ns() != kSceNs) {
      return base::fail("SCE standard child has the wrong namespace");
    }
  }
  // The pointer cannot be null, since exactly one "content" was counted above.
  const xmpp::Element& content = *envelope.child("content", kSceNs);
  ParsedSce parsed;
  // A flag rather than a test for an empty body, because the first body may itself be empty and
  // must not be overwritten by the second. Later bodies go to extra_bodies in document order.
  bool first_body = true;
  for (const auto& child : content.children()) {
    if (child.name() != "body") continue;
    if (child.ns() != xmpp::ns::kClient)
      return base::fail("SCE content contains an invalid <body>");
    std::string lang(child.attr("xml:lang").value_or(""));
    if (first_body) {
      parsed.body_lang = std::move(lang);
      parsed.body = child.text();
      first_body = false;
    } else {
      parsed.extra_bodies.emplace_back(std::move(lang), child.text());
    }
  }
  // A second pass, run after all bodies have been accepted; the filter in device decides which
  // children are handed on as payloads.
  for (const auto& child : content.children()) {
    if (device::keep_sce_content_child(child)) parsed.payloads.push_back(child);
  }
  // An absent affix is allowed and leaves the field unset, but one that is present without its
  // attribute, or with an empty value, fails the whole envelope. The caller can therefore read an
  // unset field as "not sent".
  auto affix_value = [&](std::string_view name, std::string_view attr,
                         std::optional<std::string>& out) -> base::Result<void> {
    const xmpp::Element* affix = envelope.child(name, kSceNs);
    if (affix == nullptr) return base::ok();
    auto value = affix->attr(attr);
    if (!value || value->empty()) {
      return base::fail("SCE <" + std::string(name) + "> is missing " + std::string(attr));
    }
    out = std::string(*value);
    return base::ok();
  };
  // The values are handed on as plain text: nothing here compares the addresses with those of the
  // stanza or parses the time, so that is left to the caller.
  if (auto r = affix_value("from", "jid", parsed.from); !r) return std::move(r.error());
  if (auto r = affix_value("to", "jid", parsed.to); !r) return std::move(r.error());
  if (auto r = affix_value("time", "stamp", parsed.time); !r) return std::move(r.error());
  return parsed;
}

}  // namespace tessarin_crypto::omemo::protocol
