#pragma once

// SignalProtocol: one libomemo-c context with the system's crypto provider, and the engine's
// operations on it. A context belongs to one thread: every operation that runs the library
// does so on a blocking worker with a context of its own, after taking the store's
// cross-process lock and loading the in-memory store, and writes the changes back before the
// lock goes (lock, load, run, flush, unlock).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rt/blocking.hpp"
#include "rt/executor.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_crypto/omemo/store_glue.hpp"
#include "tessarin_crypto/secret.hpp"

namespace tessarin_crypto::omemo::session {

using Bytes = std::vector<std::uint8_t>;
using secret::SecretBytes;
using store::SignalStore;
using store_glue::SyncSignalStore;

inline constexpr std::string_view kSessionLogTarget = "tessarin_crypto::omemo::session";
// The library's code for a message it has already decrypted.
inline constexpr int kDuplicateMessage = -1001;

// A decryption the library refused, with its result code.
struct SessionCipherError {
  int code = 0;
  std::string to_string() const { return "session_cipher_decrypt failed: " + std::to_string(code); }
};

// The error of a decryption: a general error that, when the library refused the message,
// also carries the library's code.
struct DecryptError : base::Error {
  using base::Error::Error;
  DecryptError(base::Error error) : base::Error(std::move(error)) {}
  explicit DecryptError(SessionCipherError cipher)
      : base::Error(cipher.to_string()), cipher_error(cipher) {
    mark(cipher);  // found by type also once sliced to a base::Error
  }
  std::optional<SessionCipherError> cipher_error;
};
template <class T>
using DecryptResult = std::expected<T, DecryptError>;

struct DecryptedKey {
  SecretBytes key;
  // OMEMO 2: the sender's ratchet key (32 bytes) and the message counter.
  std::optional<std::pair<Bytes, std::uint32_t>> ratchet;
};

struct GeneratedPreKey {
  SecretBytes record;
  Bytes public_key;
  std::uint32_t id = 0;
};

struct GeneratedIdentity {
  SecretBytes identity_key_pair;
  Bytes identity_public;
  SecretBytes signed_prekey_record;
  Bytes signed_prekey_public;
  Bytes signed_prekey_signature;
  std::vector<GeneratedPreKey> prekeys;
  std::uint32_t device_id = 0;
  std::uint32_t registration_id = 0;
  std::uint32_t signed_prekey_id = 1;
};

// One encrypted key for one device.
struct EncryptedKeyMessage {
  bool prekey = false;
  Bytes message;
};
using EncryptTarget = std::pair<std::string, std::uint32_t>;

// A store context over an in-memory store, destroyed with this object.
class StoreContext {
 public:
  StoreContext(signal_protocol_store_context* context, store_glue::CallbackTables tables);
  StoreContext(StoreContext&& other) noexcept;
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;
  ~StoreContext();
  signal_protocol_store_context* get() const { return context_; }

 private:
  signal_protocol_store_context* context_ = nullptr;
  std::unique_ptr<store_glue::CallbackTables> tables_;
};

class SignalProtocol {
 public:
  // A fresh context ("signal_context_create failed", "signal_context_set_crypto_provider
  // failed").
  static base::Result<SignalProtocol> create();
  SignalProtocol(SignalProtocol&& other) noexcept;
  SignalProtocol& operator=(SignalProtocol&&) = delete;
  SignalProtocol(const SignalProtocol&) = delete;
  ~SignalProtocol();

  signal_context* context() const { return context_; }

  base::Result<StoreContext> make_store_context(SyncSignalStore& store) const;

  // Keys and records.
  base::Result<Bytes> identity_public_from_blob(std::span<const std::uint8_t> pair) const;
  base::Result<Bytes> identity_public_encoded(bool omemo2,
                                              std::span<const std::uint8_t> pair) const;
  // A received identity key in the 33-byte stored form; an OMEMO 2 key must be a valid point.
  base::Result<Bytes> canonical_remote_identity(bool omemo2,
                                                std::span<const std::uint8_t> key) const;
  base::Result<void> validate_prekey_record(std::span<const std::uint8_t> record) const;
  base::Result<void> validate_signed_prekey_record(std::span<const std::uint8_t> record) const;
  base::Result<void> validate_session_record(std::span<const std::uint8_t> record) const;
  base::Result<Bytes> prekey_public_from_record(bool omemo2,
                                                std::span<const std::uint8_t> record) const;
  base::Result<Bytes> signed_prekey_public_from_record(bool omemo2,
                                                       std::span<const std::uint8_t> record) const;
  base::Result<Bytes> signed_prekey_signature_from_record(
      bool omemo2, std::span<const std::uint8_t> record) const;
  // The sending chain's index and whether an unacknowledged prekey message is pending.
  base::Result<std::optional<std::pair<std::uint32_t, bool>>> sender_chain_state(
      std::span<const std::uint8_t> record) const;
  base::Result<bool> pending_prekey_session(std::span<const std::uint8_t> record) const;
  base::Result<std::pair<Bytes, SecretBytes>> split_identity_key_pair(
      std::span<const std::uint8_t> pair) const;
  base::Result<SecretBytes> own_identity_private_scalar(std::span<const std::uint8_t> pair) const;
  // XEdDSA check against an identity key in Ed25519 form (which must be a valid point).
  bool verify_identity_signature(std::span<const std::uint8_t> ed_key,
                                 std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature) const;
  // An XEdDSA signature (64 bytes) with a 32-byte Curve25519 private key.
  std::optional<Bytes> calculate_signature(std::span<const std::uint8_t> private_key,
                                           std::span<const std::uint8_t> message) const;

  // Generation.
  base::Result<GeneratedIdentity> generate_identity(bool omemo2, std::uint32_t prekeys) const;
  static rt::Task<base::Result<GeneratedIdentity>> generate_identity_async(bool omemo2,
                                                                           std::uint32_t prekeys);
  base::Result<std::vector<GeneratedPreKey>> generate_prekeys(bool omemo2, std::uint32_t start,
                                                              std::uint32_t count) const;
  base::Result<SecretBytes> regenerate_signed_prekey_record(std::span<const std::uint8_t> pair,
                                                            std::uint32_t id) const;
  // Replaces `count` used prekeys at next_prekey_id (generated on the blocking pool).
  static rt::Task<base::Result<void>> generate_and_store_prekeys(const SignalStore& store,
                                                                 bool omemo2, std::uint32_t count);

  // The in-memory copy of the store's rows.
  static rt::Task<base::Result<SyncSignalStore>> load_sync_store(const SignalStore& store);

  // Sessions.
  static rt::Task<base::Result<void>> build_session(const SignalStore& store, bool omemo2,
                                                    std::string contact,
                                                    const device::OmemoBundle& bundle);
  base::Result<void> build_session_inner(bool omemo2, SyncSignalStore& store,
                                         const std::string& contact,
                                         const device::OmemoBundle& bundle) const;
  DecryptResult<DecryptedKey> decrypt_inner(bool omemo2, SyncSignalStore& store,
                                            const std::string& sender, std::uint32_t device,
                                            std::span<const std::uint8_t> key_element,
                                            bool prekey) const;
  static rt::Task<DecryptResult<DecryptedKey>> decrypt_probe(const SignalStore& store, bool omemo2,
                                                             std::string sender,
                                                             std::uint32_t device,
                                                             Bytes key_element, bool prekey);
  // Decrypts one key element and runs `step` on its key on the same worker; see
  // decrypt_with_erased for the sequence.
  template <class T>
  static rt::Task<DecryptResult<std::pair<DecryptedKey, T>>> decrypt_with(
      const SignalStore& store, bool omemo2, std::string sender, std::uint32_t device,
      Bytes key_element, bool prekey,
      std::move_only_function<base::Result<T>(const SecretBytes&)> step) {
    std::optional<T> produced;
    std::move_only_function<base::Result<void>(const SecretBytes&)> erased =
        [&produced, step = std::move(step)](const SecretBytes& key) mutable -> base::Result<void> {
      auto value = step(key);
      if (!value) return std::move(value.error());
      produced.emplace(std::move(*value));
      return base::ok();
    };
    auto decrypted =
        co_await decrypt_with_erased(store, omemo2, std::move(sender), device,
                                     std::move(key_element), prekey, std::move(erased));
    if (!decrypted) co_return std::unexpected(std::move(decrypted.error()));
    co_return std::pair<DecryptedKey, T>(std::move(*decrypted), std::move(*produced));
  }
  // Lock, load, decrypt and step on a worker, write back (when the decryption succeeded or a
  // prekey was used), replace used prekeys, unlock.
  static rt::Task<DecryptResult<DecryptedKey>> decrypt_with_erased(
      const SignalStore& store, bool omemo2, std::string sender, std::uint32_t device,
      Bytes key_element, bool prekey,
      std::move_only_function<base::Result<void>(const SecretBytes&)> step);

  // Encryption: one result per target, in order.
  static rt::Task<base::Result<std::vector<base::Result<EncryptedKeyMessage>>>> encrypt_batch(
      const SignalStore& store, std::vector<EncryptTarget> targets, Bytes plaintext, bool omemo2);
  static rt::Task<base::Result<EncryptedKeyMessage>> encrypt(const SignalStore& store,
                                                             std::string contact,
                                                             std::uint32_t device, Bytes plaintext,
                                                             bool omemo2);
  base::Result<EncryptedKeyMessage> encrypt_inner(bool omemo2, SyncSignalStore& store,
                                                  const std::string& contact, std::uint32_t device,
                                                  std::span<const std::uint8_t> plaintext) const;

 private:
  SignalProtocol() = default;
  signal_context* context_ = nullptr;
  std::unique_ptr<signal_crypto_provider> provider_;
};

// Writes the library's changes (sessions, identities with their trust, labels and waiting
// claims, used prekeys) in one transaction; a failed or interrupted write leaves every row as
// it was. Label signatures are checked before the transaction opens.
rt::Task<base::Result<void>> flush_sync_store(const SignalStore& store,
                                              const SyncSignalStore& sync);

// The own row, the signed prekey, the prekeys and the next prekey id, in one transaction.
rt::Task<base::Result<void>> persist_generated_identity(const SignalStore& store,
                                                        const GeneratedIdentity& identity);

// The canonical fingerprint of the account's own identity key in the form the namespace
// publishes it; none without a stored key pair. The short-lived context runs on the caller's
// thread.
rt::Task<base::Result<std::optional<std::string>>> own_fingerprint(const SignalStore& store);

}  // namespace tessarin_crypto::omemo::session
