// The encrypted media of "aesgcm://" addresses: the address split, the encryption of an upload
// in its tagged and untagged forms, and AES-256-GCM decryption that checks the tag, in one go
// or piece by piece as a download arrives.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "base/hex.hpp"
#include "tessarin_proto/engine/upload.hpp"
#include "xmpp/xep/0454_omemo_media_sharing.hpp"

namespace tessarin_proto::engine::upload {
namespace {

constexpr std::string_view kAesgcmPrefix = "aesgcm://";
constexpr std::size_t kAesgcmKeyLength = 32;
constexpr std::size_t kAesgcmTagLength = 16;
constexpr std::string_view kMediaDecryptFailed =
    "AES-GCM media decryption failed (bad key/iv or corrupt data)";

// The IV length of uploads made here. parse_aesgcm_url and MediaDecryptor also take 16-byte IVs,
// but the untagged form is limited to this length.
constexpr std::size_t kAesgcmUploadIvLength = 12;
constexpr std::string_view kMediaEncryptFailed = "AES-GCM media encryption failed";

// Lets a unique_ptr own the OpenSSL context, so each early return and each throw releases it.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Shared by MediaDecryptor::start and decrypt_media_notag. OpenSSL receives only a pointer to the
// key and reads 32 bytes from it, so the length has to be checked before.
base::Result<void> check_media_key(std::span<const std::uint8_t> key) {
  if (key.size() == kAesgcmKeyLength) return base::ok();
  return base::fail(
      fmt::format("aesgcm key must be {} bytes, got {}", kAesgcmKeyLength, key.size()));
}

// Ciphertext then tag, written into `out` (which holds the plaintext on entry).
bool seal_media_in_place(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> iv) {
  CipherContext context(EVP_CIPHER_CTX_new());
  // Taken before the resize, because afterwards out.size() counts the tag too. A plaintext of 333
  // bytes grows to 349, with the tag written at offset 333.
  const std::size_t length = out.size();
  int written = 0;
  int final_written = 0;
  out.resize(length + kAesgcmTagLength);
  // The order of the chain matters: the cipher first, then the IV length, and only then the key
  // and IV, since the IV is read with the length set before. The tag exists only after the final
  // call. An empty plaintext skips the update and yields the 16 tag bytes alone. On false, `out`
  // holds no usable result and the caller drops it.
  return context != nullptr &&
         EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                             nullptr) == 1 &&
         EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
         (length == 0 || EVP_EncryptUpdate(context.get(), out.data(), &written, out.data(),
                                           static_cast<int>(length)) == 1) &&
         EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                             static_cast<int>(kAesgcmTagLength), out.data() + length) == 1;
}

// A view of the same bytes without a copy, valid only as long as `bytes` is. build_aesgcm_url
// takes its IV and key in this form.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::vector<std::uint8_t> aes256_gcm_ctr(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> iv) {
  // GCM encrypts with counter mode from J0 + 1, J0 being the IV with the counter 1. Within the
  // first 2^32 - 2 blocks OpenSSL's 128-bit counter increments as GCM's 32-bit one does.
  if (key.size() != kAesgcmKeyLength || iv.size() != kAesgcmUploadIvLength) {
    // A wrong length is a caller's mistake here, not bad input: decrypt_media_notag checks both
    // lengths first and plan_encrypted_upload creates them itself.
    throw std::invalid_argument("aes256_gcm_ctr takes a 32-byte key and a 12-byte IV");
  }
  std::uint8_t counter[16] = {};
  std::copy_n(iv.begin(), kAesgcmUploadIvLength, counter);
  // The block is now the 12 IV bytes followed by 00 00 00 02; the three zeros come from the
  // initializer.
  counter[15] = 2;
  // Works on a copy that is encrypted in place, so the caller's data stays unchanged. Counter mode
  // has no padding and holds nothing back, which is why no final call follows the update.
  std::vector<std::uint8_t> out(data.begin(), data.end());
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool done =
      context != nullptr &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) == 1 &&
      (out.empty() || EVP_EncryptUpdate(context.get(), out.data(), &written, out.data(),
                                        static_cast<int>(out.size())) == 1);
  // Counter mode with a valid key cannot fail short of a broken library.
  if (!done) throw std::runtime_error("AES-256-CTR failed");
  return out;
}

base::Result<std::vector<std::uint8_t>> decrypt_media_notag(std::span<const std::uint8_t> data,
                                                            std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> iv) {
  // The key is checked before the IV, so when both have a wrong length the error names the key.
  if (auto checked = check_media_key(key); !checked) return std::move(checked.error());
  // A 16-byte IV is refused although the tagged form takes it: GCM uses an IV directly as the
  // start of the counter block only at 12 bytes and hashes other lengths into it, which
  // aes256_gcm_ctr does not do.
  if (iv.size() != kAesgcmUploadIvLength) {
    return base::fail(fmt::format("tagless aesgcm iv must be {} bytes, got {}",
                                  kAesgcmUploadIvLength, iv.size()));
  }
  return aes256_gcm_ctr(data, key, iv);
}

base::Result<UploadPlan> plan_encrypted_upload(std::vector<std::uint8_t> plaintext,
                                               std::string file_name, std::string content_type,
                                               std::string put_url, SlotHeaderList headers,
                                               std::string get_url, bool no_tag) {
  std::vector<std::uint8_t> key(kAesgcmKeyLength);
  std::vector<std::uint8_t> iv(kAesgcmUploadIvLength);
  // RAND_bytes returns 1 only on success. Otherwise the buffers may still be all zeros, so the
  // upload must stop here. Key and IV have to be new for each file, because two files under the
  // same pair would share one keystream.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return base::fail(std::string(kMediaEncryptFailed));
  }
  std::vector<std::uint8_t> ciphertext;
  if (no_tag) {
    ciphertext = aes256_gcm_ctr(plaintext, key, iv);
  } else {
    // Takes over the plaintext's buffer instead of copying it; `plaintext` must not be read after
    // this.
    ciphertext = std::move(plaintext);
    if (!seal_media_in_place(ciphertext, key, iv)) {
      return base::fail(std::string(kMediaEncryptFailed));
    }
  }
  // Has to run before the return below moves get_url, iv and key away. A URL it refuses fails the
  // whole plan, even though the encryption is already done.
  auto aesgcm_url = xmpp::xep::omemo_media::build_aesgcm_url(get_url, as_chars(iv), as_chars(key));
  if (!aesgcm_url) return std::move(aesgcm_url.error());
  return UploadPlan{.ciphertext = std::move(ciphertext),
                    .put_url = std::move(put_url),
                    .headers = std::move(headers),
                    .content_type = std::move(content_type),
                    .aesgcm_url = std::move(*aesgcm_url),
                    .file_name = std::move(file_name),
                    .key = std::move(key),
                    .iv = std::move(iv),
                    .get_url = std::move(get_url)};
}

base::Result<ParsedAesgcmUrl> parse_aesgcm_url(std::string_view url) {
  if (!url.starts_with(kAesgcmPrefix)) return base::fail("not an aesgcm:// url");
  const std::string_view rest = url.substr(kAesgcmPrefix.size());
  const auto hash = rest.find('#');
  if (hash == std::string_view::npos) return base::fail("aesgcm url missing key fragment");
  auto bytes = base::hex::decode(rest.substr(hash + 1));
  if (!bytes) return base::fail("aesgcm fragment is not valid hex");
  std::size_t iv_length = 0;
  // The fragment is the IV followed by the key, and only its total length tells the IV's size: 44
  // bytes (88 hex digits) mean a 12-byte IV, 48 bytes (96 digits) a 16-byte one.
  if (bytes->size() == 12 + kAesgcmKeyLength) {
    iv_length = 12;
  } else if (bytes->size() == 16 + kAesgcmKeyLength) {
    iv_length = 16;
  } else {
    return base::fail(
        fmt::format("aesgcm fragment has unexpected length: {} bytes", bytes->size()));
  }
  // Everything between the prefix and the "#" is kept as it stands, including a query; the
  // fragment with the key is not part of the address to fetch.
  return ParsedAesgcmUrl{
      .https_url = "https://" + std::string(rest.substr(0, hash)),
      .key = std::vector<std::uint8_t>(bytes->begin() + iv_length, bytes->end()),
      .iv = std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + iv_length),
  };
}

// Defined here so that the header needs no OpenSSL types. Between calls `held` has at most 16
// bytes, and fewer only while fewer than 16 have been given in total.
struct MediaDecryptor::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context;
  // The last bytes given, held back: they may be the tag.
  std::vector<std::uint8_t> held;
};

MediaDecryptor::MediaDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here and not in the header, because unique_ptr needs
// the complete State to delete it. A moved-from decryptor has no state, so update() and finish()
// must not be called on it.
MediaDecryptor::MediaDecryptor(MediaDecryptor&&) noexcept = default;
MediaDecryptor& MediaDecryptor::operator=(MediaDecryptor&&) noexcept = default;
MediaDecryptor::~MediaDecryptor() = default;

base::Result<MediaDecryptor> MediaDecryptor::start(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> iv) {
  if (auto checked = check_media_key(key); !checked) return std::move(checked.error());
  if (iv.size() != 12 && iv.size() != 16) {
    return base::fail(fmt::format("aesgcm iv must be {} or {} bytes, got {}", 12, 16, iv.size()));
  }
  auto state = std::make_unique<State>();
  state->context.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* context = state->context.get();
  // As in sealing, the IV length must be set before the IV is passed; without that a 16-byte IV
  // would be read as one of 12 bytes.
  if (context == nullptr ||
      EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()) != 1) {
    return base::fail(std::string(kMediaDecryptFailed));
  }
  return MediaDecryptor(std::move(state));
}

base::Result<void> MediaDecryptor::update(std::span<const std::uint8_t> data,
                                          std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t>& held = state_->held;
  // What is certainly no part of the tag: the held bytes first, then the new ones, all but the
  // last 16 of the two together.
  const std::size_t total = held.size() + data.size();
  // Everything so far could still be the tag, so it is only collected and `plain` does not grow.
  if (total <= kAesgcmTagLength) {
    held.insert(held.end(), data.begin(), data.end());
    return base::ok();
  }
  std::size_t release = total - kAesgcmTagLength;
  // Older bytes go first, to keep the stream in order. With 16 held and 7 new bytes, 7 are
  // released, all from the held ones, and 9 + 7 = 16 stay. With 16 held and 20 new, 20 are
  // released: the 16 held and the first 4 new, and the last 16 new ones stay.
  const std::size_t from_held = std::min(release, held.size());
  const std::size_t from_data = release - from_held;
  const std::size_t start = plain.size();
  plain.resize(start + release);
  int written = 0;
  int written_more = 0;
  if ((from_held > 0 && EVP_DecryptUpdate(state_->context.get(), plain.data() + start, &written,
                                          held.data(), static_cast<int>(from_held)) != 1) ||
      (from_data > 0 &&
       EVP_DecryptUpdate(state_->context.get(), plain.data() + start + written, &written_more,
                         data.data(), static_cast<int>(from_data)) != 1)) {
    // Takes back the room added by this call; plaintext from earlier calls remains in `plain`.
    plain.resize(start);
    return base::fail(std::string(kMediaDecryptFailed));
  }
  plain.resize(start + static_cast<std::size_t>(written + written_more));
  // The released bytes are dropped before the rest of `data` is appended, which leaves exactly the
  // last 16 bytes of the stream, in order.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from_held));
  held.insert(held.end(), data.begin() + static_cast<std::ptrdiff_t>(from_data), data.end());
  return base::ok();
}

// Call it once, after the last update(). What is held at that point is taken as the tag.
base::Result<void> MediaDecryptor::finish() {
  std::vector<std::uint8_t>& tag = state_->held;
  std::uint8_t rest[16];
  int written = 0;
  // Fewer than 16 held bytes mean that the whole input was shorter than a tag, or empty. The
  // expected tag has to be set before the final call, which compares it with the computed one. GCM
  // gives out no data there, so `rest` is only a place to point at.
  if (tag.size() != kAesgcmTagLength ||
      EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG,
                          static_cast<int>(kAesgcmTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(state_->context.get(), rest, &written) != 1) {
    return base::fail(std::string(kMediaDecryptFailed));
  }
  return base::ok();
}

base::Result<std::vector<std::uint8_t>> decrypt_media(std::span<const std::uint8_t> data,
                                                      std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> iv) {
  auto decryptor = MediaDecryptor::start(key, iv);
  if (!decryptor) return std::move(decryptor.error());
  std::vector<std::uint8_t> plain;
  plain.reserve(data.size());
  // A single update releases all but the last 16 bytes. `plain` is returned only after finish()
  // has accepted the tag, so on failure the caller gets the error and no plaintext.
  if (auto updated = decryptor->update(data, plain); !updated) return std::move(updated.error());
  if (auto finished = decryptor->finish(); !finished) return std::move(finished.error());
  return plain;
}

}  // namespace tessarin_proto::engine::upload
