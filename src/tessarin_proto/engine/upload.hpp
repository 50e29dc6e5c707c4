#pragma once

// Attachment names and kinds, and the encrypted media of "aesgcm://" addresses (AES-256-GCM,
// the 16-byte tag after the data, the IV and key in the address's fragment).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessarin_core/enums.hpp"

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

}  // namespace tessarin_proto::engine::upload
