/*
 * Implements the callbacks on OpenSSL and converts public keys between the two curve forms with
 * BIGNUM arithmetic. Hash and MAC contexts travel as opaque pointers: init creates one, update
 * feeds it, final yields a result and leaves it usable, and cleanup frees it. Both cipher
 * callbacks meet in aes(), which checks the arguments and handles padding, while aes_pass() does
 * the block work. The conversions take their constants and scratch space from a per-thread Field,
 * whose ok flag must be tested before use.
 */
#include "tessarin_crypto/omemo/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::omemo::crypto {

namespace {

// Also the only IV length accepted, since in CTR mode the IV is the whole first counter block.
constexpr std::size_t kAesBlock = 16;

// Deleters like this one let a unique_ptr release the OpenSSL object on every early return.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
// BN_clear_free overwrites the number before releasing it, so intermediate values of a conversion
// do not stay on the heap.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The HMAC implementation, fetched once and shared (OpenSSL's fetched objects are reference
// counted and usable from every thread).
EVP_MAC* hmac_algorithm() {
  // A static local is initialised once even when several threads arrive together. If the fetch
  // fails the pointer is null, which hmac_sha256_init_func() turns into -1.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// The new buffer holds its own copy of the bytes, so callers may wipe theirs afterwards. The
// output pointer is written only once the buffer exists.
int store_output(signal_buffer** output, const std::uint8_t* data, std::size_t len) {
  signal_buffer* buffer = signal_buffer_create(data, len);
  if (buffer == nullptr) return -1;
  *output = buffer;
  return 0;
}

// Other key lengths, such as the 24 bytes of AES-192, and other cipher numbers end in null, which
// aes() reports as -1.
const EVP_CIPHER* aes_cipher(int cipher, std::size_t key_len) {
  if (cipher == kCipherAesCbc) {
    if (key_len == 32) return EVP_aes_256_cbc();
    if (key_len == 16) return EVP_aes_128_cbc();
  } else if (cipher == kCipherAesCtr) {
    if (key_len == 32) return EVP_aes_256_ctr();
    if (key_len == 16) return EVP_aes_128_ctr();
  }
  return nullptr;
}

// One pass of AES over `in` without OpenSSL's padding; `out` must hold in.size() bytes.
bool aes_pass(const EVP_CIPHER* algorithm, bool encrypt, const std::uint8_t* key,
              const std::uint8_t* iv, std::span<const std::uint8_t> in, std::uint8_t* out) {
  // For CBC the input must be a whole number of 16-byte blocks; aes() sees to that before calling.
  // CTR takes any length.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), algorithm, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  // With padding left on, encryption would emit an extra block that `out` has no room for, and
  // decryption would hold back the last block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0;
  std::size_t done = 0;
  // EVP takes int lengths: feed large inputs in pieces.
  while (done < in.size()) {
    // 2^30 fits an int and is a multiple of 16, so a CBC piece never ends inside a block and
    // `written` equals the piece. An input of 2^30 + 32 bytes goes in as 2^30 and then 32.
    const std::size_t piece = std::min<std::size_t>(in.size() - done, 1u << 30);
    if (EVP_CipherUpdate(ctx.get(), out + done, &written, in.data() + done,
                         static_cast<int>(piece)) != 1) {
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  // The updates have already delivered all the output, so final must succeed and add nothing; any
  // further byte counts as a failure.
  return EVP_CipherFinal_ex(ctx.get(), out + done, &written) == 1 && written == 0;
}

int aes(signal_buffer** output, int cipher, bool encrypt, const std::uint8_t* key,
        std::size_t key_len, const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* data,
        std::size_t data_len) {
  if (output == nullptr || key == nullptr || iv == nullptr || iv_len != kAesBlock) return -1;
  if (data == nullptr && data_len != 0) return -1;
  const EVP_CIPHER* algorithm = aes_cipher(cipher, key_len);
  if (algorithm == nullptr) return -1;
  // Null data is accepted only with length 0, so this byte is never read; it merely gives the span
  // a non-null start.
  static constexpr std::uint8_t kNothing = 0;
  std::span<const std::uint8_t> in(data != nullptr ? data : &kNothing, data_len);

  // CTR output is exactly as long as its input, so neither direction touches padding.
  if (cipher == kCipherAesCtr) {
    secret::SecretBytes out(data_len);
    if (!aes_pass(algorithm, encrypt, key, iv, in, out.data())) return -1;
    return store_output(output, out.data(), out.size());
  }

  if (encrypt) {
    // PKCS#7: 1 to 16 bytes, each holding the count; a whole block for aligned input.
    const std::size_t pad = kAesBlock - data_len % kAesBlock;
    // 17 bytes of input take 15 of padding and 16 bytes take 16, both giving 32; empty input
    // becomes one block of sixteen 16s.
    secret::SecretBytes padded(data_len + pad);
    // memcpy must not be given a null pointer even for zero bytes, and `data` may be null here.
    if (data_len != 0) std::memcpy(padded.data(), data, data_len);
    std::memset(padded.data() + data_len, static_cast<int>(pad), pad);
    secret::SecretBytes out(padded.size());
    if (!aes_pass(algorithm, true, key, iv, padded.view(), out.data())) return -1;
    return store_output(output, out.data(), out.size());
  }

  // Padded ciphertext has at least one block. Refusing empty input here also keeps the index
  // data_len - 1 below from wrapping around.
  if (data_len == 0 || data_len % kAesBlock != 0) return -1;
  secret::SecretBytes out(data_len);
  if (!aes_pass(algorithm, false, key, iv, in, out.data())) return -1;
  // The last byte states how many bytes to drop. When 32 bytes end in 2, 2, the loop compares
  // bytes 30 and 31 and the first 30 are returned.
  const std::uint8_t pad = out[data_len - 1];
  // This range check must precede the loop: data_len is at least 16, so a pad of at most 16 keeps
  // data_len - pad from going below zero.
  if (pad < 1 || pad > kAesBlock) return -1;
  for (std::size_t i = data_len - pad; i < data_len; ++i) {
    if (out[i] != pad) return -1;
  }
  return store_output(output, out.data(), data_len - pad);
}

// Field arithmetic of Curve25519 on BIGNUM.
struct Field {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
  Bn p{BN_new()};
  Bn half{BN_new()};  // (p - 1) / 2, the Euler criterion's exponent
  Bn one{BN_new()};
  Bn a{BN_new()};  // 486662
  Bn d{BN_new()};  // -121665 / 121666
  bool ok = false;

  Field() {
    // The member initialisers have already tried every allocation; a null among them leaves ok
    // false, and both conversions then return none.
    if (!ctx || !p || !half || !one || !a || !d) return;
    Bn t(BN_new());
    Bn u(BN_new());
    if (!t || !u) return;
    // The chain stops at the first failure, and its order matters: p = 2^255 - 19 must be complete
    // before half and d are derived from it. t first holds 19 and later 121665; u holds 121666 and
    // then its inverse. Their product is negated as p - d to give the final d.
    ok = BN_set_word(t.get(), 19) == 1 && BN_set_bit(p.get(), 255) == 1 &&
         BN_sub(p.get(), p.get(), t.get()) == 1 && BN_one(one.get()) == 1 &&
         BN_sub(half.get(), p.get(), one.get()) == 1 && BN_rshift1(half.get(), half.get()) == 1 &&
         BN_set_word(a.get(), 486662) == 1 && BN_set_word(t.get(), 121665) == 1 &&
         BN_set_word(u.get(), 121666) == 1 &&
         BN_mod_inverse(u.get(), u.get(), p.get(), ctx.get()) &&
         BN_mod_mul(d.get(), t.get(), u.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1;
  }

  // The allocation may fail and leave a null pointer, so callers test the result before using it.
  Bn make() const { return Bn(BN_new()); }

  // 1 for a non-zero square, 0 for zero, -1 for a non-square or a failure.
  int legendre(const BIGNUM* x) const {
    // x must already be reduced mod p, or a multiple of p would not count as zero here. Zero needs
    // its own case because its power is 0, which the test below would report as a non-square.
    if (BN_is_zero(x)) return 0;
    Bn r = make();
    // Euler's criterion: x^((p - 1) / 2) mod p is 1 for a non-zero square and p - 1 for a
    // non-square.
    if (!r || BN_mod_exp(r.get(), x, half.get(), p.get(), ctx.get()) != 1) return -1;
    return BN_is_one(r.get()) ? 1 : -1;
  }

  // x / y mod p; false when y is zero.
  bool div(BIGNUM* out, const BIGNUM* x, const BIGNUM* y) const {
    // Zero has no inverse. Both conversions rely on this refusal for inputs whose denominator
    // vanishes.
    if (BN_is_zero(y)) return false;
    Bn inv = make();
    return inv && BN_mod_inverse(inv.get(), y, p.get(), ctx.get()) != nullptr &&
           BN_mod_mul(out, x, inv.get(), p.get(), ctx.get()) == 1;
  }
};

const Field& field() {
  // One instance per thread, because a BN_CTX is scratch space that must not be used by two
  // threads at once, and even the const methods write to it.
  thread_local Field f;
  return f;
}

// Small numbers are filled up with zero bytes, so 9 becomes 09 followed by 31 zeros. A number that
// needs more than 32 bytes makes the call return -1, and the comparison fails.
bool to_key32(const BIGNUM* x, Key32& out) {
  return BN_bn2lebinpad(x, out.data(), static_cast<int>(out.size())) ==
         static_cast<int>(out.size());
}

}  // namespace

// A null pointer is refused even for length 0, while a valid pointer with length 0 succeeds
// without drawing anything.
int random_func(std::uint8_t* data, std::size_t len, void*) {
  if (data == nullptr) return -1;
  return random_bytes({data, len}) ? 0 : -1;
}

int hmac_sha256_init_func(void** hmac_context, const std::uint8_t* key, std::size_t key_len,
                          void*) {
  if (hmac_context == nullptr || (key == nullptr && key_len != 0)) return -1;
  EVP_MAC* algorithm = hmac_algorithm();
  if (algorithm == nullptr) return -1;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithm));
  if (!ctx) return -1;
  // The parameter constructor wants a non-const char pointer, hence a local array; the length 0
  // tells it to measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is the zero-padded block, the same as a key of zero bytes of any length up
  // to the block size; OpenSSL reads a null key as "keep the previous one".
  static constexpr std::uint8_t kZeroKey[1] = {0};
  const std::uint8_t* k = key_len == 0 ? kZeroKey : key;
  const std::size_t k_len = key_len == 0 ? 1 : key_len;
  // Up to here every failure frees the context through `ctx`. After a successful init, ownership
  // passes to the caller, who must give the pointer to hmac_sha256_cleanup_func().
  if (EVP_MAC_init(ctx.get(), k, k_len, params) != 1) return -1;
  *hmac_context = ctx.release();
  return 0;
}

int hmac_sha256_update_func(void* hmac_context, const std::uint8_t* data, std::size_t data_len,
                            void*) {
  if (hmac_context == nullptr || (data == nullptr && data_len != 0)) return -1;
  // Empty data does not change the MAC, and returning here keeps a null pointer away from OpenSSL.
  if (data_len == 0) return 0;
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac_context), data, data_len) == 1 ? 0 : -1;
}

int hmac_sha256_final_func(void* hmac_context, signal_buffer** output, void*) {
  if (hmac_context == nullptr || output == nullptr) return -1;
  // The MAC of a copy: the context keeps absorbing as if final had not been called.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> copy(
      EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX*>(hmac_context)));
  if (!copy) return -1;
  std::uint8_t mac[32];
  std::size_t len = 0;
  if (EVP_MAC_final(copy.get(), mac, &len, sizeof mac) != 1 || len != sizeof mac) return -1;
  // The code is kept in `rc` so that the local MAC is wiped whether or not the buffer could be
  // created.
  const int rc = store_output(output, mac, len);
  secret::wipe(mac, sizeof mac);
  return rc;
}

void hmac_sha256_cleanup_func(void* hmac_context, void*) {
  if (hmac_context != nullptr) EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmac_context));
}

int sha512_digest_init_func(void** digest_context, void*) {
  if (digest_context == nullptr) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return -1;
  // A raw pointer holds the context here, so this path has to free it by hand; the caller's
  // pointer is set only after the init has succeeded.
  if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return -1;
  }
  *digest_context = ctx;
  return 0;
}

int sha512_digest_update_func(void* digest_context, const std::uint8_t* data, std::size_t data_len,
                              void*) {
  if (digest_context == nullptr || (data == nullptr && data_len != 0)) return -1;
  if (data_len == 0) return 0;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest_context), data, data_len) == 1 ? 0 : -1;
}

// Unlike the HMAC version, this finishes the context itself and restarts it, so the data absorbed
// so far is gone: a second call without an update returns the digest of the empty message.
int sha512_digest_final_func(void* digest_context, signal_buffer** output, void*) {
  if (digest_context == nullptr || output == nullptr) return -1;
  auto* ctx = static_cast<EVP_MD_CTX*>(digest_context);
  std::uint8_t digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != sizeof digest) return -1;
  // Ready for the next message, as if freshly initialised.
  const bool reset = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
  // If the restart fails the whole call fails, because the context could not take another message;
  // the digest is then not handed out.
  const int rc = reset ? store_output(output, digest, len) : -1;
  secret::wipe(digest, sizeof digest);
  return rc;
}

void sha512_digest_cleanup_func(void* digest_context, void*) {
  if (digest_context != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest_context));
}

int encrypt_func(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* plaintext,
                 std::size_t plaintext_len, void*) {
  return aes(output, cipher, true, key, key_len, iv, iv_len, plaintext, plaintext_len);
}

int decrypt_func(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t key_len,
                 const std::uint8_t* iv, std::size_t iv_len, const std::uint8_t* ciphertext,
                 std::size_t ciphertext_len, void*) {
  return aes(output, cipher, false, key, key_len, iv, iv_len, ciphertext, ciphertext_len);
}

signal_crypto_provider make_provider() {
  // The braces null the whole record first, so a slot left unassigned below would be a null
  // pointer and not an indeterminate one.
  signal_crypto_provider provider{};
  provider.random_func = &random_func;
  provider.hmac_sha256_init_func = &hmac_sha256_init_func;
  provider.hmac_sha256_update_func = &hmac_sha256_update_func;
  provider.hmac_sha256_final_func = &hmac_sha256_final_func;
  provider.hmac_sha256_cleanup_func = &hmac_sha256_cleanup_func;
  provider.sha512_digest_init_func = &sha512_digest_init_func;
  provider.sha512_digest_update_func = &sha512_digest_update_func;
  provider.sha512_digest_final_func = &sha512_digest_final_func;
  provider.sha512_digest_cleanup_func = &sha512_digest_cleanup_func;
  provider.encrypt_func = &encrypt_func;
  provider.decrypt_func = &decrypt_func;
  provider.user_data = nullptr;
  return provider;
}

bool random_bytes(std::span<std::uint8_t> out) {
  // OpenSSL keeps one private DRBG per thread, seeded from the operating system and reseeded
  // by itself.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t piece = std::min<std::size_t>(out.size() - done, INT_MAX);
    // Pieces written before a failure stay in `out`, so its contents must not be used after false.
    if (RAND_priv_bytes(out.data() + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

std::optional<std::uint32_t> random_below(std::uint32_t bound) {
  if (bound == 0) return std::nullopt;
  // Rejection keeps the draw uniform: values at or above the largest multiple are redrawn.
  const std::uint32_t limit =
      std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
  // For bound 10 the limit is 4294967290, and the six values from there to 4294967295 are redrawn;
  // without that, remainders 0 to 5 would come up slightly more often. At least half of all values
  // lie below the limit for any bound, so few rounds are needed.
  for (;;) {
    std::uint32_t value = 0;
    if (!random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value})) return std::nullopt;
    if (value < limit) return value % bound;
  }
}

std::optional<Key32> montgomery_to_edwards(std::span<const std::uint8_t> u_bytes, bool sign_bit) {
  const Field& f = field();
  // The length is checked before BN_lebin2bn, which reads 32 bytes whatever the span's size.
  if (!f.ok || u_bytes.size() != 32) return std::nullopt;
  Bn u(BN_lebin2bn(u_bytes.data(), 32, nullptr));
  Bn v = f.make(), t = f.make(), y = f.make(), num = f.make(), den = f.make();
  if (!u || !v || !t || !y || !num || !den) return std::nullopt;
  // The top bit is not masked off: an input with bit 255 set is at least 2^255, hence above p, and
  // is refused.
  if (BN_cmp(u.get(), f.p.get()) >= 0) return std::nullopt;
  // On the curve: v = u^3 + A u^2 + u = u (u (u + A) + 1) must be a square.
  if (BN_mod_add(t.get(), u.get(), f.a.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_mul(t.get(), t.get(), u.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), f.one.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_mul(v.get(), t.get(), u.get(), f.p.get(), f.ctx.get()) != 1) {
    return std::nullopt;
  }
  // Zero is let through: u = 0 gives v = 0, a point of order two, which maps to y = -1.
  if (f.legendre(v.get()) < 0) return std::nullopt;
  // For the base point u = 9 this gives y = 8 / 10 = 4 / 5. For u = p - 1 the denominator is zero
  // and div() fails.
  if (BN_mod_sub(num.get(), u.get(), f.one.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_add(den.get(), u.get(), f.one.get(), f.p.get(), f.ctx.get()) != 1 ||
      !f.div(y.get(), num.get(), den.get())) {
    return std::nullopt;
  }
  Key32 out{};
  if (!to_key32(y.get(), out)) return std::nullopt;
  // y is below 2^255, so the top bit of the last byte is free. A u-coordinate says nothing about
  // the sign of x, so the caller has to supply it.
  if (sign_bit) out[31] |= 0x80;
  return out;
}

std::optional<Key32> edwards_to_montgomery(std::span<const std::uint8_t> point) {
  const Field& f = field();
  if (!f.ok || point.size() != 32) return std::nullopt;
  Key32 y_bytes{};
  std::copy(point.begin(), point.end(), y_bytes.begin());
  // The sign shares the last byte with y and must be taken out before the bytes are read as a
  // number, or y would be too large by 2^255.
  const bool sign_bit = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  Bn y(BN_lebin2bn(y_bytes.data(), 32, nullptr));
  Bn y2 = f.make(), num = f.make(), den = f.make(), x2 = f.make(), u = f.make();
  if (!y || !y2 || !num || !den || !x2 || !u) return std::nullopt;
  if (BN_cmp(y.get(), f.p.get()) >= 0 || BN_is_one(y.get())) return std::nullopt;
  // On the curve: x^2 = (y^2 - 1) / (d y^2 + 1) must have a root; x = 0 has only sign 0.
  if (BN_mod_sqr(y2.get(), y.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_sub(num.get(), y2.get(), f.one.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_mul(den.get(), y2.get(), f.d.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_add(den.get(), den.get(), f.one.get(), f.p.get(), f.ctx.get()) != 1 ||
      !f.div(x2.get(), num.get(), den.get())) {
    return std::nullopt;
  }
  // As y = 1 has been refused above, x^2 is zero only for y = p - 1.
  const int square = f.legendre(x2.get());
  if (square < 0 || (square == 0 && sign_bit)) return std::nullopt;
  // num and den are free for reuse because x2 has been judged by now. For y = 4 / 5 this is (9 /
  // 5) / (1 / 5) = 9. The sign bit plays no part, as x and -x share one u.
  if (BN_mod_add(num.get(), f.one.get(), y.get(), f.p.get(), f.ctx.get()) != 1 ||
      BN_mod_sub(den.get(), f.one.get(), y.get(), f.p.get(), f.ctx.get()) != 1 ||
      !f.div(u.get(), num.get(), den.get())) {
    return std::nullopt;
  }
  Key32 out{};
  if (!to_key32(u.get(), out)) return std::nullopt;
  return out;
}

}  // namespace tessarin_crypto::omemo::crypto
