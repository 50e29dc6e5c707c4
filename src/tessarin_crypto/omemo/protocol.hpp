#pragma once

// The OMEMO wire forms and payload cryptography, without state or input/output:
// - the <encrypted> element of both versions, its readers and the storage hint;
// - the OMEMO 2 opt-out element;
// - the payload layer: legacy AES-128-GCM (key material = key || tag) and OMEMO 2 HKDF ->
//   AES-256-CBC with a truncated HMAC-SHA-256 checked in constant time before decrypting;
// - the stanza content envelope ("urn:xmpp:sce:1") that OMEMO 2 encrypts.
// Key material comes back in SecretBytes; derived keys are wiped before a call returns.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_crypto/secret.hpp"
#include "xmpp/element.hpp"

namespace tessarin_crypto::omemo::protocol {

using Bytes = std::vector<std::uint8_t>;
using secret::SecretBytes;

inline constexpr std::string_view kSceNs = "urn:xmpp:sce:1";
inline constexpr std::string_view kHintsNs = "urn:xmpp:hints";

// One "key" element: the key material encrypted for one device.
struct EncryptedKey {
  Bytes data;
  std::uint32_t rid = 0;
  bool prekey = false;  // legacy: a prekey message; OMEMO 2: a key exchange
  bool operator==(const EncryptedKey&) const = default;
};

// A parsed <encrypted> element of either version, and the input of the legacy builder.
struct EncryptedMessage {
  Bytes iv;  // legacy only; empty when absent or undecodable
  std::vector<EncryptedKey> keys;
  std::optional<Bytes> payload;
  std::uint32_t sid = 0;
  bool operator==(const EncryptedMessage&) const = default;
};

// The keys of one recipient JID in an OMEMO 2 header.
struct KeyGroup {
  std::string jid;
  std::vector<EncryptedKey> keys;
};

struct Omemo2OptOut {
  std::optional<std::string> reason;
};

// Standard base64 of the text with leading and trailing Unicode white space removed;
// canonical padding and zero trailing bits required.
std::optional<Bytes> decode_base64_text(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);
// An unsigned 32-bit decimal: an optional "+", digits only, no sign or white space.
std::optional<std::uint32_t> parse_device_number(std::string_view text);

xmpp::Element build_encrypted_legacy(const EncryptedMessage& message);
xmpp::Element build_encrypted_two(std::uint32_t sid, const std::vector<KeyGroup>& groups,
                                  const std::optional<Bytes>& payload);
// <store xmlns="urn:xmpp:hints"/>
xmpp::Element build_store_hint();

// None for an element that is no OMEMO <encrypted> or has no readable header sid.
std::optional<EncryptedMessage> parse_encrypted(const xmpp::Element& element);
std::optional<EncryptedKey> decode_key(const xmpp::Element& key);
std::optional<std::uint32_t> sender_device_id(const xmpp::Element& element);
// The keys for the device: those in a group of exactly `jid` first, then every other match.
std::vector<EncryptedKey> find_keys_for(const xmpp::Element& element, std::string_view jid,
                                        std::uint32_t device);
std::vector<std::uint32_t> addressed_devices(const xmpp::Element& element);

// The opt-out notice; none (a mismatch) for any other element, so that callers can try other
// readers on it.
base::Result<std::optional<Omemo2OptOut>> read_omemo2_opt_out(const xmpp::Element& element);

// AES-128-GCM with a 12-byte nonce and no associated data: the ciphertext followed by the
// 16-byte tag. A failure's message is the cipher library's description.
base::Result<Bytes> aes128_gcm_seal(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> plaintext);
// The plaintext of ciphertext || tag (at least the 16 tag bytes); no partial plaintext on a
// failure.
base::Result<Bytes> aes128_gcm_open(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> sealed);

// Legacy payload: key material = 16-byte key || 16-byte tag.
struct LegacyBody {
  SecretBytes key_material;
  Bytes iv;
  Bytes payload;
};
base::Result<LegacyBody> encrypt_body_legacy(std::span<const std::uint8_t> plaintext);
base::Result<Bytes> decrypt_body_legacy(std::span<const std::uint8_t> key_material,
                                        std::span<const std::uint8_t> iv,
                                        std::span<const std::uint8_t> ciphertext);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);
// HKDF-SHA-256 (zero salt, info "OMEMO Payload") to 80 bytes: encryption key, authentication
// key, IV.
SecretBytes omemo2_derive(std::span<const std::uint8_t> payload_key);

// OMEMO 2 payload: key material = 32-byte payload key || first 16 bytes of the HMAC.
struct Omemo2Payload {
  SecretBytes key_material;
  Bytes ciphertext;
};
base::Result<Omemo2Payload> encrypt_payload_two(std::span<const std::uint8_t> plaintext);
base::Result<Bytes> decrypt_payload_two(std::span<const std::uint8_t> key_material,
                                        std::span<const std::uint8_t> ciphertext);

// The envelope: content (the non-empty bodies, then the payloads), from, to, time, rpad.
xmpp::Element build_sce_content(std::span<const std::pair<std::string, std::string>> bodies,
                                std::string_view from, std::string_view to, std::string_view stamp,
                                std::span<const xmpp::Element> payloads);
// Whether a stanza child stays in clear beside the <encrypted> element.
bool is_sce_public_stanza_payload(const xmpp::Element& element);

struct ParsedSce {
  std::string body_lang;
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra_bodies;
  std::vector<xmpp::Element> payloads;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> time;
};
base::Result<ParsedSce> parse_sce(const xmpp::Element& envelope);

}  // namespace tessarin_crypto::omemo::protocol
