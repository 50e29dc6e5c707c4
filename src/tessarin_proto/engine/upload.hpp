#pragma once

// Attachment names, kinds and content types; the encrypted media of "aesgcm://" addresses
// (AES-256-GCM, with the 16-byte tag after the data or without it, the IV and key in the
// address's fragment); and the stateless builders of the upload slot request and of the
// file-sharing elements of a media message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/enums.hpp"
#include "xmpp/element.hpp"

namespace tessarin_proto::engine::upload {

// The last path segment of a URL (all of it without "/"), cut before the first "?" or "#".
std::string file_name_from_url(std::string_view url);

// The kind of an attachment: a vCard content type is a contact; an image, video or audio
// content type (major part in lower case) decides; else the file name's suffix (ASCII case
// ignored); else a document.
tessarin_core::enums::MessageType classify_media(std::string_view file_name,
                                                 std::string_view content_type);

// The kind of a file whose suffix is a known image, video, audio, contact or document one;
// nothing for any other name.
std::optional<tessarin_core::enums::MessageType> classify_recognized(std::string_view file_name);

// The content type an upload is declared with, from its file name's suffix (ASCII case
// ignored); "application/octet-stream" for names of three characters or fewer and unknown
// suffixes.
std::string guess_content_type(std::string_view file_name);

// An "aesgcm://" address split: the https address to fetch, the key (32 bytes) and the IV (12
// or 16 bytes).
struct ParsedAesgcmUrl {
  std::string https_url;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> iv;

  bool operator==(const ParsedAesgcmUrl&) const = default;
};

// Fails with "not an aesgcm:// url", "aesgcm url missing key fragment", "aesgcm fragment is not
// valid hex" or "aesgcm fragment has unexpected length: N bytes".
base::Result<ParsedAesgcmUrl> parse_aesgcm_url(std::string_view url);

// Decrypts piece by piece what arrives in pieces: the last 16 bytes of everything given are the
// tag, so every piece's plaintext lags by up to 16 bytes, and nothing is trustworthy until
// finish() has checked the tag.
class MediaDecryptor {
 public:
  // Fails with "aesgcm key must be 32 bytes, got N" or "aesgcm iv must be 12 or 16 bytes, got N".
  static base::Result<MediaDecryptor> start(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> iv);
  MediaDecryptor(MediaDecryptor&&) noexcept;
  MediaDecryptor& operator=(MediaDecryptor&&) noexcept;
  ~MediaDecryptor();

  // Appends the plaintext of what can be decrypted now to `plain`.
  base::Result<void> update(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& plain);
  // Checks the tag. Fails with "AES-GCM media decryption failed (bad key/iv or corrupt data)".
  base::Result<void> finish();

 private:
  struct State;
  explicit MediaDecryptor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The plaintext of `data` (ciphertext then tag), with the errors of MediaDecryptor.
base::Result<std::vector<std::uint8_t>> decrypt_media(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> iv);

// The encryption part of AES-256-GCM alone: the data XORed with the AES keystream of the
// 12-byte IV followed by a 32-bit big-endian counter that starts at 2 (1 is the tag's block).
// Encrypts and decrypts alike; the result is as long as `data`. The counter covers 2^32 - 2
// blocks (64 GiB), far beyond any upload limit.
std::vector<std::uint8_t> aes256_gcm_ctr(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> iv);

// The untagged form's "decryption": aes256_gcm_ctr after checking the key (32 bytes) and IV (12
// bytes) lengths. It verifies nothing: any input, damaged or forged, turns into bytes of the
// same length. Use it only for files that were sent without a tag, never as a second try after
// decrypt_media refused a tag.
base::Result<std::vector<std::uint8_t>> decrypt_media_notag(std::span<const std::uint8_t> data,
                                                            std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> iv);

// A PUT header of an upload slot: (name, value) in the slot's order.
using SlotHeaderList = std::vector<std::pair<std::string, std::string>>;

// The encrypted body of one upload and where it goes.
struct UploadPlan {
  std::vector<std::uint8_t> ciphertext;
  std::string put_url;
  SlotHeaderList headers;
  std::string content_type;
  std::string aesgcm_url;
  std::string file_name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> iv;
  std::string get_url;
};

// Draws a fresh 32-byte key and 12-byte IV and encrypts `plaintext`: AES-256-GCM with its tag
// appended, or with `no_tag` the untagged form (as long as the plaintext). Fails with
// "AES-GCM media encryption failed" or the aesgcm address's error for a GET URL that is not
// http(s). Draws random bytes: run it on the blocking pool.
base::Result<UploadPlan> plan_encrypted_upload(std::vector<std::uint8_t> plaintext,
                                               std::string file_name, std::string content_type,
                                               std::string put_url, SlotHeaderList headers,
                                               std::string get_url, bool no_tag);

// What a file's bytes say about it: the SHA-256 of the plaintext (Base64) always, and for an
// image its dimensions and a PNG thumbnail of at most 32 x 32 pixels as a data URI.
struct MediaMetadata {
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<std::uint32_t> thumb_width;
  std::optional<std::uint32_t> thumb_height;
  std::optional<std::string> sha256;
  std::optional<std::string> thumbnail_uri;

  bool operator==(const MediaMetadata&) const = default;
};

// <iq type='get'> to the upload service asking for a slot; fails under "invalid upload service
// jid '<service>'" when the service is no JID.
base::Result<xmpp::Element> build_slot_request(std::string_view service_jid, std::string id,
                                               std::string file_name, std::uint64_t size,
                                               std::optional<std::string> content_type);

// The message every media message starts from: to the chat, typed groupchat or chat, its id
// and <origin-id/> the local id. Nothing when the chat is no JID.
std::optional<xmpp::Element> build_media_message_skeleton(
    std::string_view chat_jid, bool is_group, const tessarin_core::controller::LocalMessageId& id);

// The body of a media message that carries its file as a URL: the caption, a line feed and the
// URL; the URL alone without caption.
std::string media_body(std::string_view caption, std::string_view url);

// Adds to a skeleton what a plaintext media message carries, in this order: the body (caption,
// line feed, URL; the URL alone without caption), a fallback over the URL for file sharing,
// out-of-band data and the file-sharing element with one url-data source.
void attach_media_payloads(xmpp::Element& message, std::string_view url, std::string_view file_name,
                           std::string_view media_type, std::optional<std::uint64_t> size,
                           const std::optional<MediaMetadata>& metadata, std::string_view caption);

// <file xmlns='urn:xmpp:file:metadata:0'/> with media-type, name, size, width, height, hash and
// thumbnail, each only when known.
xmpp::Element build_file_metadata_element(std::string_view file_name, std::string_view media_type,
                                          std::optional<std::uint64_t> size,
                                          const std::optional<MediaMetadata>& metadata);

// The encrypted file sharing of an OMEMO 2 media message: <file-sharing/> with the plaintext's
// <file/> and sources holding <encrypted/> (key, IV, and the URL of the ciphertext).
xmpp::Element build_encrypted_sfs_element(std::string_view url, std::string_view file_name,
                                          std::string_view media_type,
                                          std::optional<std::uint64_t> size,
                                          const std::optional<MediaMetadata>& metadata,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv);

}  // namespace tessarin_proto::engine::upload
