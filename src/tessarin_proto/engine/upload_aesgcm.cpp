// The encrypted media of "aesgcm://" addresses: the address split, and AES-256-GCM decryption
// that checks the tag, in one go or piece by piece as a download arrives.

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/hex.hpp"
#include "tessarin_proto/engine/upload.hpp"

namespace tessarin_proto::engine::upload {
namespace {

constexpr std::string_view kAesgcmPrefix = "aesgcm://";
constexpr std::size_t kAesgcmKeyLength = 32;
constexpr std::size_t kAesgcmTagLength = 16;
constexpr std::string_view kMediaDecryptFailed =
    "AES-GCM media decryption failed (bad key/iv or corrupt data)";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

base::Result<ParsedAesgcmUrl> parse_aesgcm_url(std::string_view url) {
  if (!url.starts_with(kAesgcmPrefix)) return base::fail("not an aesgcm:// url");
  const std::string_view rest = url.substr(kAesgcmPrefix.size());
  const auto hash = rest.find('#');
  if (hash == std::string_view::npos) return base::fail("aesgcm url missing key fragment");
  auto bytes = base::hex::decode(rest.substr(hash + 1));
  if (!bytes) return base::fail("aesgcm fragment is not valid hex");
  std::size_t iv_length = 0;
  if (bytes->size() == 12 + kAesgcmKeyLength) {
    iv_length = 12;
  } else if (bytes->size() == 16 + kAesgcmKeyLength) {
    iv_length = 16;
  } else {
    return base::fail(
        fmt::format("aesgcm fragment has unexpected length: {} bytes", bytes->size()));
  }
  return ParsedAesgcmUrl{
      .https_url = "https://" + std::string(rest.substr(0, hash)),
      .key = std::vector<std::uint8_t>(bytes->begin() + iv_length, bytes->end()),
      .iv = std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + iv_length),
  };
}

struct MediaDecryptor::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context;
  // The last bytes given, held back: they may be the tag.
  std::vector<std::uint8_t> held;
};

MediaDecryptor::MediaDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaDecryptor::MediaDecryptor(MediaDecryptor&&) noexcept = default;
MediaDecryptor& MediaDecryptor::operator=(MediaDecryptor&&) noexcept = default;
MediaDecryptor::~MediaDecryptor() = default;

base::Result<MediaDecryptor> MediaDecryptor::start(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> iv) {
  if (key.size() != kAesgcmKeyLength) {
    return base::fail(
        fmt::format("aesgcm key must be {} bytes, got {}", kAesgcmKeyLength, key.size()));
  }
  if (iv.size() != 12 && iv.size() != 16) {
    return base::fail(fmt::format("aesgcm iv must be {} or {} bytes, got {}", 12, 16, iv.size()));
  }
  auto state = std::make_unique<State>();
  state->context.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* context = state->context.get();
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
  if (total <= kAesgcmTagLength) {
    held.insert(held.end(), data.begin(), data.end());
    return base::ok();
  }
  std::size_t release = total - kAesgcmTagLength;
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
    plain.resize(start);
    return base::fail(std::string(kMediaDecryptFailed));
  }
  plain.resize(start + static_cast<std::size_t>(written + written_more));
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(from_held));
  held.insert(held.end(), data.begin() + static_cast<std::ptrdiff_t>(from_data), data.end());
  return base::ok();
}

base::Result<void> MediaDecryptor::finish() {
  std::vector<std::uint8_t>& tag = state_->held;
  std::uint8_t rest[16];
  int written = 0;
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
  if (auto updated = decryptor->update(data, plain); !updated) return std::move(updated.error());
  if (auto finished = decryptor->finish(); !finished) return std::move(finished.error());
  return plain;
}

}  // namespace tessarin_proto::engine::upload
