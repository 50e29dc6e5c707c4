/*
 * Runs the ratchet sessions of OMEMO on the Signal protocol C library, in the legacy and the OMEMO
 * 2 encoding. Building, decrypting and encrypting share one path: take the store lock, load the
 * rows of the account and namespace into a SyncSignalStore, let the library change that copy on a
 * worker thread, then write the recorded changes back in one transaction. decrypt_probe works on
 * such a copy too but leaves out the lock and the write. The remaining methods create, check and
 * re-encode identity keys, prekeys and signatures, and generated keys reach the database through
 * transactions of their own.
 */
#include "tessarin_crypto/omemo/session.hpp"

#include <chrono>
#include <cstring>
#include <set>

#include <curve.h>
#include <key_helper.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <session_record.h>
#include <session_state.h>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "tessarin_crypto/omemo/crypto.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_data/db/sql.hpp"

namespace tessarin_crypto::omemo::session {

namespace {

// A library object released with signal_type_unref.
template <class T>
struct LibUnref {
  // The library's reference-counted types begin with a signal_type_base, which is what makes the
  // cast valid. Unref gives up one reference; the object goes away with the last one, so a LibRef
  // may be dropped while the library still holds the same object.
  void operator()(T* p) const {
    if (p != nullptr) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};
// Owns exactly one reference. Session builders and ciphers are not reference-counted and are
// therefore held further down by a unique_ptr with their own free function.
template <class T>
using LibRef = std::unique_ptr<T, LibUnref<T>>;

// Overwrites the buffer before freeing it, since the same type carries private keys and decrypted
// message keys. It is used for public data as well, where the wipe costs little.
struct LibBufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_bzero_free(b); }
};
using LibBuffer = std::unique_ptr<signal_buffer, LibBufferFree>;

// Nothing is locked, so one signal_context must not be used by two threads at once. The coroutines
// below keep to this by creating a separate SignalProtocol inside each job.
void session_noop_lock(void*) {}

// Copies the content and leaves the buffer to its owner; the argument must not be null.
Bytes buffer_bytes(signal_buffer* buffer) {
  return Bytes(signal_buffer_data(buffer), signal_buffer_data(buffer) + signal_buffer_len(buffer));
}
// Same copy as buffer_bytes, but into SecretBytes, for key material and plaintext.
SecretBytes buffer_secret(signal_buffer* buffer) {
  return SecretBytes(signal_buffer_data(buffer), signal_buffer_len(buffer));
}

// A clock set before 1970 gives a negative count, which would turn into a huge number when
// converted to unsigned; it is taken as 0 instead.
std::uint64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The result points into `name` without copying it, so the string has to outlive the address and
// whatever holds the address. The library's device field is a signed 32-bit number: an id above
// 2147483647 becomes negative, for example 4294967295 becomes -1.
signal_protocol_address session_address(const std::string& name, std::uint32_t device) {
  return {name.data(), name.size(), static_cast<std::int32_t>(device)};
}

// `error` has to hold an exception, as rethrowing a null pointer is undefined. Rethrowing is the
// way to reach the text, because an exception_ptr cannot be inspected directly.
std::string panic_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `work` on the blocking pool; a throw or a cancelled wait is the outer error, `prefix`
// followed by its text.
// The prefix is a plain pointer: a string converted inside the caller's co_await would be
// destroyed twice by GCC 12.
template <class R, class F>
rt::Task<std::expected<R, base::Error>> worker_outcome(const char* prefix, F work) {
  std::exception_ptr failure;
  std::optional<R> out;
  try {
    // The optional is filled once the job has returned, so R needs no default constructor. If the
    // wait throws, it stays empty and `failure` is set, which is why the error check has to come
    // before the optional is read.
    out.emplace(co_await rt::spawn_blocking(std::move(work)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(base::Error(std::string(prefix) + panic_text(failure)));
  co_return std::move(*out);
}

template <class R, class F>
rt::Task<R> run_on_worker(const char* prefix, F work) {
  // Folds the outer error into R's own error, for callers that need not tell a job that threw from
  // one that returned an error. R therefore has to be an expected whose error can be built from
  // base::Error. decrypt_with_erased does need the difference and calls worker_outcome itself.
  auto outcome = co_await worker_outcome<R>(prefix, std::move(work));
  if (!outcome) co_return R(std::unexpect, std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace

// Chooses between three encodings. Legacy keys get the library's serialized form, a type byte and
// 32 key bytes, and `montgomery` is ignored. OMEMO 2 keys are bare: callers pass false for
// identity keys, which gives the Edwards form, and true for prekeys, which gives the Montgomery
// form. Mixing these up yields bytes that look right but stand for another point.
base::Result<Bytes> serialize_public(bool omemo2, bool montgomery, const ec_public_key* key) {
  signal_buffer* raw = nullptr;
  if (!omemo2) {
    if (ec_public_key_serialize(&raw, key) != 0 || raw == nullptr) {
      if (raw) signal_buffer_bzero_free(raw);
      return base::fail("serialize failed");
    }
  } else {
    raw = montgomery ? ec_public_key_get_mont(key) : ec_public_key_get_ed(key);
    if (raw == nullptr) return base::fail("omemo2 public-key serialize failed");
  }
  LibBuffer buffer(raw);
  return buffer_bytes(buffer.get());
}

// ---- store context ----

StoreContext::StoreContext(signal_protocol_store_context* context,
                           store_glue::CallbackTables tables)
    : context_(context), tables_(std::make_unique<store_glue::CallbackTables>(tables)) {
  // The tables sit behind a unique_ptr, so the addresses given to the library here stay the same
  // when the StoreContext is moved.
  signal_protocol_store_context_set_session_store(context_, &tables_->session);
  signal_protocol_store_context_set_pre_key_store(context_, &tables_->pre_key);
  signal_protocol_store_context_set_signed_pre_key_store(context_, &tables_->signed_pre_key);
  signal_protocol_store_context_set_identity_key_store(context_, &tables_->identity);
}

// The source is left with a null context, which its destructor skips, so the library object is
// destroyed once.
StoreContext::StoreContext(StoreContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), tables_(std::move(other.tables_)) {}

StoreContext::~StoreContext() {
  if (context_ != nullptr) signal_protocol_store_context_destroy(context_);
}

// ---- the context ----

base::Result<SignalProtocol> SignalProtocol::create() {
  // The object owns the context as soon as it exists, so the later error returns release it
  // through the destructor. If creation itself fails, the pointer is set back to null to keep the
  // destructor away from it.
  SignalProtocol protocol;
  if (signal_context_create(&protocol.context_, nullptr) != 0) {
    protocol.context_ = nullptr;
    return base::fail("signal_context_create failed");
  }
  // Kept on the heap for the same reason as the callback tables: the library gets its address, and
  // the SignalProtocol is moved to the caller afterwards. The provider has to be in place before
  // anything that needs random bytes, hashing or encryption.
  protocol.provider_ = std::make_unique<signal_crypto_provider>(crypto::make_provider());
  if (signal_context_set_crypto_provider(protocol.context_, protocol.provider_.get()) != 0) {
    return base::fail("signal_context_set_crypto_provider failed");
  }
  signal_context_set_locking_functions(protocol.context_, &session_noop_lock, &session_noop_lock);
  return protocol;
}

SignalProtocol::SignalProtocol(SignalProtocol&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), provider_(std::move(other.provider_)) {}

// The destructor's body runs before the members are destroyed, so the context is gone before the
// provider it was given.
SignalProtocol::~SignalProtocol() {
  if (context_ != nullptr) signal_context_destroy(context_);
}

// The callbacks work on `store` itself, so it has to outlive the returned context. What the
// library saves or removes shows up there, and flush_sync_store later reads it from there.
base::Result<StoreContext> SignalProtocol::make_store_context(SyncSignalStore& store) const {
  signal_protocol_store_context* context = nullptr;
  if (signal_protocol_store_context_create(&context, context_) != 0) {
    return base::fail("store_context_create failed");
  }
  return StoreContext(context, store_glue::callback_tables(store));
}

namespace {
// Deserializes a record with the library function `read`; `failure` is the error text.
template <class T, class Read>
base::Result<LibRef<T>> lib_read(Read read, signal_context* context,
                                 std::span<const std::uint8_t> bytes, const char* failure) {
  // The deserializers share one shape: an out pointer, the bytes and the context, with 0 for
  // success. The object is taken over after that check, so the LibRef holds the reference the
  // library handed out.
  T* raw = nullptr;
  if (read(&raw, bytes.data(), bytes.size(), context) != 0) return base::fail(failure);
  return LibRef<T>(raw);
}
// Serializes a library object holding key material with `write`.
template <class T, class Write>
base::Result<SecretBytes> lib_write(Write write, const T* object) {
  signal_buffer* raw = nullptr;
  if (write(&raw, object) != 0 || raw == nullptr) {
    if (raw != nullptr) signal_buffer_bzero_free(raw);
    return base::fail("serialize failed");
  }
  // The bytes are copied into SecretBytes before `owned` goes out of scope and wipes the library's
  // buffer, so no unprotected copy of the record is left behind here.
  LibBuffer owned(raw);
  return buffer_secret(raw);
}
base::Result<LibRef<ratchet_identity_key_pair>> load_pair(signal_context* context,
                                                          std::span<const std::uint8_t> pair) {
  return lib_read<ratchet_identity_key_pair>(&ratchet_identity_key_pair_deserialize, context, pair,
                                             "ratchet_identity_key_pair_deserialize failed");
}
base::Result<LibRef<session_pre_key>> load_prekey(signal_context* context,
                                                  std::span<const std::uint8_t> record) {
  return lib_read<session_pre_key>(&session_pre_key_deserialize, context, record,
                                   "session_pre_key_deserialize failed");
}
base::Result<LibRef<session_signed_pre_key>> load_signed_prekey(
    signal_context* context, std::span<const std::uint8_t> record) {
  return lib_read<session_signed_pre_key>(&session_signed_pre_key_deserialize, context, record,
                                          "session_signed_pre_key_deserialize failed");
}
base::Result<LibRef<session_record>> load_record(signal_context* context,
                                                 std::span<const std::uint8_t> record) {
  return lib_read<session_record>(&session_record_deserialize, context, record,
                                  "session_record_deserialize failed");
}
}  // namespace

// Gives the legacy form whatever the namespace; identity_public_encoded is the variant that takes
// the protocol into account.
base::Result<Bytes> SignalProtocol::identity_public_from_blob(
    std::span<const std::uint8_t> pair) const {
  return identity_public_encoded(false, pair);
}

// For OMEMO 2 this is the Edwards form, since identity keys also verify signatures; the prekey
// getters below ask for the Montgomery form.
base::Result<Bytes> SignalProtocol::identity_public_encoded(
    bool omemo2, std::span<const std::uint8_t> pair) const {
  auto loaded = load_pair(context_, pair);
  if (!loaded) return std::move(loaded.error());
  return serialize_public(omemo2, false, ratchet_identity_key_pair_get_public(loaded->get()));
}

base::Result<Bytes> SignalProtocol::canonical_remote_identity(
    bool omemo2, std::span<const std::uint8_t> key) const {
  // Takes a key in the encoding of its protocol and returns the legacy serialized form in both
  // cases, so identities can be stored and compared in a single format.
  ec_public_key* raw = nullptr;
  // The library's Edwards decoding checks nothing: only a point on the curve is taken.
  const bool valid = !omemo2 || crypto::edwards_to_montgomery(key).has_value();
  // A key that failed the curve check gets -1 without a call into the library, so `raw` is still
  // null and there is nothing to release on the error path.
  const int rc = !valid   ? -1
                 : omemo2 ? curve_decode_point_ed(&raw, key.data(), key.size(), context_)
                          : curve_decode_point(&raw, key.data(), key.size(), context_);
  if (rc != 0) return base::fail("decode remote identity public failed");
  LibRef<ec_public_key> decoded(raw);
  return serialize_public(false, false, decoded.get());
}

base::Result<void> SignalProtocol::validate_prekey_record(
    std::span<const std::uint8_t> record) const {
  // The parsed object is dropped at once: passing means that the library can read the record, and
  // says nothing about whether the key fits an identity. The two checks that follow work the same
  // way.
  auto loaded = load_prekey(context_, record);
  if (!loaded) return std::move(loaded.error());
  return base::ok();
}

base::Result<void> SignalProtocol::validate_signed_prekey_record(
    std::span<const std::uint8_t> record) const {
  auto loaded = load_signed_prekey(context_, record);
  if (!loaded) return std::move(loaded.error());
  return base::ok();
}

base::Result<void> SignalProtocol::validate_session_record(
    std::span<const std::uint8_t> record) const {
  auto loaded = load_record(context_, record);
  if (!loaded) return std::move(loaded.error());
  return base::ok();
}

base::Result<Bytes> SignalProtocol::prekey_public_from_record(
    bool omemo2, std::span<const std::uint8_t> record) const {
  auto loaded = load_prekey(context_, record);
  if (!loaded) return std::move(loaded.error());
  // The key pair is borrowed from the loaded record and has no reference of its own, so `loaded`
  // has to stay alive until the public key has been serialized.
  return serialize_public(omemo2, true,
                          ec_key_pair_get_public(session_pre_key_get_key_pair(loaded->get())));
}

base::Result<Bytes> SignalProtocol::signed_prekey_public_from_record(
    bool omemo2, std::span<const std::uint8_t> record) const {
  auto loaded = load_signed_prekey(context_, record);
  if (!loaded) return std::move(loaded.error());
  return serialize_public(
      omemo2, true, ec_key_pair_get_public(session_signed_pre_key_get_key_pair(loaded->get())));
}

namespace {
// A signed prekey record has room for two signatures, one per protocol, because the two encodings
// of the key are signed separately. A signature that is not there comes back as empty bytes, which
// build_session_inner refuses when it meets them in a bundle.
Bytes signature_of(bool omemo2, const session_signed_pre_key* key) {
  const std::uint8_t* data = omemo2 ? session_signed_pre_key_get_signature_omemo(key)
                                    : session_signed_pre_key_get_signature(key);
  const std::size_t len = omemo2 ? session_signed_pre_key_get_signature_omemo_len(key)
                                 : session_signed_pre_key_get_signature_len(key);
  return data == nullptr ? Bytes() : Bytes(data, data + len);
}
}  // namespace

base::Result<Bytes> SignalProtocol::signed_prekey_signature_from_record(
    bool omemo2, std::span<const std::uint8_t> record) const {
  auto loaded = load_signed_prekey(context_, record);
  if (!loaded) return std::move(loaded.error());
  return signature_of(omemo2, loaded->get());
}

base::Result<std::optional<std::pair<std::uint32_t, bool>>> SignalProtocol::sender_chain_state(
    std::span<const std::uint8_t> record) const {
  auto loaded = load_record(context_, record);
  if (!loaded) return std::move(loaded.error());
  // A record without a current state or without a sender chain is valid and gives an empty
  // optional, not an error; such a session has nothing to send with yet.
  session_state* state = session_record_get_state(loaded->get());
  if (state == nullptr) return std::optional<std::pair<std::uint32_t, bool>>();
  ratchet_chain_key* chain = session_state_get_sender_chain_key(state);
  if (chain == nullptr) return std::optional<std::pair<std::uint32_t, bool>>();
  // The index counts the messages encrypted on the current chain, so 3 means that three were sent
  // since the last ratchet step. The flag is true while outgoing messages still carry the prekey
  // part, that is, until the other side has answered.
  return std::optional<std::pair<std::uint32_t, bool>>(
      std::pair{ratchet_chain_key_get_index(chain),
                session_state_has_unacknowledged_pre_key_message(state) == 1});
}

base::Result<bool> SignalProtocol::pending_prekey_session(
    std::span<const std::uint8_t> record) const {
  auto state = sender_chain_state(record);
  if (!state) return std::move(state.error());
  // A session without a sender chain counts as not pending. A caller that has to tell the two
  // cases apart needs sender_chain_state.
  return state->has_value() && (*state)->second;
}

base::Result<std::pair<Bytes, SecretBytes>> SignalProtocol::split_identity_key_pair(
    std::span<const std::uint8_t> pair) const {
  // Splits the stored pair into the public key in legacy serialized form and the bare private key;
  // load_sync_store puts both into the copy that the library's identity callbacks serve from.
  auto loaded = load_pair(context_, pair);
  if (!loaded) return std::move(loaded.error());
  signal_buffer* pub_raw = nullptr;
  if (ec_public_key_serialize(&pub_raw, ratchet_identity_key_pair_get_public(loaded->get())) != 0 ||
      pub_raw == nullptr) {
    if (pub_raw) signal_buffer_bzero_free(pub_raw);
    return base::fail("serialize failed");
  }
  // Taken into ownership before the private key is serialized, so an error there still releases
  // this buffer.
  LibBuffer pub(pub_raw);
  signal_buffer* priv_raw = nullptr;
  if (ec_private_key_serialize(&priv_raw, ratchet_identity_key_pair_get_private(loaded->get())) !=
          0 ||
      priv_raw == nullptr) {
    if (priv_raw) signal_buffer_bzero_free(priv_raw);
    return base::fail("serialize failed");
  }
  LibBuffer priv(priv_raw);
  return std::pair{buffer_bytes(pub.get()), buffer_secret(priv.get())};
}

base::Result<SecretBytes> SignalProtocol::own_identity_private_scalar(
    std::span<const std::uint8_t> pair) const {
  auto split = split_identity_key_pair(pair);
  if (!split) return std::move(split.error());
  return std::move(split->second);
}

bool SignalProtocol::verify_identity_signature(std::span<const std::uint8_t> ed_key,
                                               std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> signature) const {
  // The checks go from cheap to costly: the length, then whether the key is a point on the curve,
  // which the library's Edwards decoding does not test, and last the signature itself.
  if (signature.size() != 64) return false;
  if (!crypto::edwards_to_montgomery(ed_key)) return false;
  ec_public_key* raw = nullptr;
  if (curve_decode_point_ed(&raw, ed_key.data(), ed_key.size(), context_) != 0) return false;
  LibRef<ec_public_key> key(raw);
  // The library returns 1 for a valid signature, 0 for a wrong one and a negative number on error.
  // Comparing with 1 matters, because a plain truth test would take an error for a valid
  // signature.
  return curve_verify_signature(key.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

std::optional<Bytes> SignalProtocol::calculate_signature(
    std::span<const std::uint8_t> private_key, std::span<const std::uint8_t> message) const {
  // Each failure here gives nullopt without a reason, a key of the wrong length included, so a
  // caller can only tell that there is no signature.
  if (private_key.size() != 32) return std::nullopt;
  ec_private_key* raw = nullptr;
  if (curve_decode_private_point(&raw, private_key.data(), private_key.size(), context_) != 0) {
    return std::nullopt;
  }
  LibRef<ec_private_key> key(raw);
  signal_buffer* signature = nullptr;
  // The context is passed because signing draws random bytes from the crypto provider. Two
  // signatures over the same message therefore differ, and comparing them says nothing; they have
  // to be verified.
  if (curve_calculate_signature(context_, &signature, key.get(), message.data(), message.size()) !=
          0 ||
      signature == nullptr) {
    return std::nullopt;
  }
  LibBuffer owned(signature);
  return buffer_bytes(owned.get());
}

// ---- generation ----

base::Result<GeneratedIdentity> SignalProtocol::generate_identity(bool omemo2,
                                                                  std::uint32_t count) const {
  GeneratedIdentity identity;
  std::uint32_t registration = 0;
  // The 1 asks for the extended range, since the number doubles as the OMEMO device id and the
  // library's small default range would make equal ids among the devices of an account more
  // likely.
  if (signal_protocol_key_helper_generate_registration_id(&registration, 1, context_) != 0) {
    return base::fail("generate_registration_id failed");
  }
  identity.device_id = registration;
  identity.registration_id = registration;
  ratchet_identity_key_pair* pair_raw = nullptr;
  if (signal_protocol_key_helper_generate_identity_key_pair(&pair_raw, context_) != 0) {
    return base::fail("generate_identity_key_pair failed");
  }
  LibRef<ratchet_identity_key_pair> pair(pair_raw);
  auto serialized = lib_write(&ratchet_identity_key_pair_serialize, pair.get());
  if (!serialized) return std::move(serialized.error());
  identity.identity_key_pair = std::move(*serialized);
  auto identity_public =
      serialize_public(omemo2, false, ratchet_identity_key_pair_get_public(pair.get()));
  if (!identity_public) return std::move(identity_public.error());
  identity.identity_public = std::move(*identity_public);

  session_signed_pre_key* signed_raw = nullptr;
  // Signed with the identity pair generated just above and given the id 1, which is repeated in
  // signed_prekey_id below; the two have to agree, as the record is stored under that field.
  if (signal_protocol_key_helper_generate_signed_pre_key(&signed_raw, pair.get(), 1, now_millis(),
                                                         context_) != 0) {
    return base::fail("generate_signed_pre_key failed");
  }
  LibRef<session_signed_pre_key> signed_key(signed_raw);
  auto signed_serialized = lib_write(&session_signed_pre_key_serialize, signed_key.get());
  if (!signed_serialized) return std::move(signed_serialized.error());
  identity.signed_prekey_record = std::move(*signed_serialized);
  auto signed_public = serialize_public(
      omemo2, true, ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signed_key.get())));
  if (!signed_public) return std::move(signed_public.error());
  identity.signed_prekey_public = std::move(*signed_public);
  identity.signed_prekey_signature = signature_of(omemo2, signed_key.get());
  // Prekeys are numbered from 1, so a count of 100 gives the ids 1 to 100, and
  // persist_generated_identity then continues at 101. An error at this point discards the whole
  // identity, as nothing has been stored yet.
  auto prekeys = generate_prekeys(omemo2, 1, count);
  if (!prekeys) return std::move(prekeys.error());
  identity.prekeys = std::move(*prekeys);
  identity.signed_prekey_id = 1;
  return identity;
}

rt::Task<base::Result<GeneratedIdentity>> SignalProtocol::generate_identity_async(
    bool omemo2, std::uint32_t count) {
  // Captures plain values and creates its own context, so the job depends on no object of the
  // caller's thread.
  auto work = [omemo2, count]() -> base::Result<GeneratedIdentity> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->generate_identity(omemo2, count);
  };
  co_return co_await run_on_worker<base::Result<GeneratedIdentity>>(
      "omemo generate-identity task panicked: ", std::move(work));
}

base::Result<std::vector<GeneratedPreKey>> SignalProtocol::generate_prekeys(
    bool omemo2, std::uint32_t start, std::uint32_t count) const {
  constexpr std::uint32_t kMaxStart = 2147483647;
  // Brings a start above the largest signed 32-bit number down to it, for example 3000000000 to
  // 2147483647.
  start = std::min(start, kMaxStart);
  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  if (signal_protocol_key_helper_generate_pre_keys(&head, start, count, context_) != 0) {
    return base::fail("generate_pre_keys failed");
  }
  // The list owns its nodes and their keys. It is released on each return below, including the
  // error returns in the middle of the loop, where the keys already collected are dropped as well.
  std::unique_ptr<signal_protocol_key_helper_pre_key_list_node,
                  decltype(&signal_protocol_key_helper_key_list_free)>
      list(head, &signal_protocol_key_helper_key_list_free);
  std::vector<GeneratedPreKey> out;
  for (auto* node = head; node != nullptr; node = signal_protocol_key_helper_key_list_next(node)) {
    session_pre_key* key = signal_protocol_key_helper_key_list_element(node);
    GeneratedPreKey prekey;
    // The id is read from the key instead of being counted up from `start`, so it agrees with the
    // serialized record even if the library numbers the keys differently.
    prekey.id = session_pre_key_get_id(key);
    auto serialized = lib_write(&session_pre_key_serialize, key);
    if (!serialized) return std::move(serialized.error());
    prekey.record = std::move(*serialized);
    auto pub =
        serialize_public(omemo2, true, ec_key_pair_get_public(session_pre_key_get_key_pair(key)));
    if (!pub) return std::move(pub.error());
    prekey.public_key = std::move(*pub);
    out.push_back(std::move(prekey));
  }
  return out;
}

// Makes a new random key under the given id and signs it with the stored identity; the earlier key
// of that id is not recovered. The record is only returned, so storing it is left to the caller.
base::Result<SecretBytes> SignalProtocol::regenerate_signed_prekey_record(
    std::span<const std::uint8_t> pair, std::uint32_t id) const {
  auto loaded = load_pair(context_, pair);
  if (!loaded) return std::move(loaded.error());
  session_signed_pre_key* raw = nullptr;
  if (signal_protocol_key_helper_generate_signed_pre_key(&raw, loaded->get(), id, now_millis(),
                                                         context_) != 0) {
    return base::fail("generate_signed_pre_key failed");
  }
  LibRef<session_signed_pre_key> key(raw);
  return lib_write(&session_signed_pre_key_serialize, key.get());
}

// Reads the counter, generates the keys on a worker without occupying the connection, then stores
// keys and counter together. It takes no lock itself: two runs at once could read the same counter
// and produce the same ids. decrypt_with_erased calls it with the store lock still held.
rt::Task<base::Result<void>> SignalProtocol::generate_and_store_prekeys(const SignalStore& store,
                                                                        bool omemo2,
                                                                        std::uint32_t count) {
  if (count == 0) co_return base::ok();
  auto next = co_await store.pool().run(
      [&](SQLite::Database& db) -> base::Result<std::optional<std::int64_t>> {
        // Read as a 64-bit number so that a damaged value is noticed by the range check below.
        // Reading 32 bits would cut 4294967297 down to a harmless-looking 1.
        return tessarin_data::db::sql::first(
            db, "SELECT next_prekey_id FROM omemo_own WHERE account = ? AND namespace = ?",
            [](SQLite::Statement& row) { return row.getColumn("next_prekey_id").getInt64(); },
            store.account(), store.ns());
      });
  if (!next) co_return std::move(next.error());
  if (!next->has_value()) co_return base::fail("no own device stored, cannot replenish prekeys");
  const std::int64_t stored = **next;
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) {
    co_return base::fail("stored OMEMO next_prekey_id out of range: " + std::to_string(stored));
  }
  std::uint32_t start = static_cast<std::uint32_t>(stored);
  // Added in 64 bits, as the sum of two 32-bit numbers can exceed 32. When it passes 2147483647,
  // numbering starts over: 2147483600 + 100 gives 2147483700, so the new ids start at 1 and the
  // next counter is 101.
  const std::uint64_t end = std::uint64_t(start) + count;
  if (end > 2147483647) start = 1;
  auto work = [omemo2, start, count]() -> base::Result<std::vector<GeneratedPreKey>> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->generate_prekeys(omemo2, start, count);
  };
  auto prekeys = co_await run_on_worker<base::Result<std::vector<GeneratedPreKey>>>(
      "omemo generate-prekeys task panicked: ", std::move(work));
  if (!prekeys) co_return std::move(prekeys.error());
  // Computed after a possible restart at 1, so the counter follows the ids that were really handed
  // out.
  const std::uint32_t next_id = start + count;
  // Keys and counter are written together. If the keys were stored without the counter, the next
  // run would give the same ids to other keys.
  co_return co_await store.pool().transaction([&](SQLite::Database& db) -> base::Result<void> {
    for (const auto& prekey : *prekeys) {
      store::in_transaction::store_prekey(db, store, prekey.id, prekey.record.view());
    }
    store::in_transaction::store_next_prekey_id(db, store, next_id);
    return base::ok();
  });
}

rt::Task<base::Result<void>> persist_generated_identity(const SignalStore& store,
                                                        const GeneratedIdentity& identity) {
  // One transaction: a first start killed halfway never leaves an identity without its signed
  // prekey and prekeys.
  co_return co_await store.pool().transaction([&](SQLite::Database& db) -> base::Result<void> {
    // Updates the row in place if the account already has one in this namespace, which leaves
    // columns not named here as they are. The conflict clause relies on account and namespace
    // being unique together.
    tessarin_data::db::sql::execute(
        db,
        "INSERT INTO omemo_own (account, namespace, device_id, identity_key_pair, "
        "registration_id) VALUES (?, ?, ?, ?, ?) ON CONFLICT(account, namespace) DO UPDATE SET "
        "device_id = excluded.device_id, identity_key_pair = excluded.identity_key_pair, "
        "registration_id = excluded.registration_id",
        store.account(), store.ns(), identity.device_id,
        tessarin_data::db::sql::Blob{identity.identity_key_pair.view()}, identity.registration_id);
    store::in_transaction::store_signed_prekey(db, store, identity.signed_prekey_id,
                                               identity.signed_prekey_record.view());
    // Starts at 0, so an identity without prekeys still gets a usable counter of 0 + 1 = 1; with
    // the ids 1 to 100 it becomes 101.
    std::uint32_t highest = 0;
    for (const auto& prekey : identity.prekeys) {
      store::in_transaction::store_prekey(db, store, prekey.id, prekey.record.view());
      highest = std::max(highest, prekey.id);
    }
    store::in_transaction::store_next_prekey_id(db, store, highest + 1);
    return base::ok();
  });
}

// ---- load and write-back ----

rt::Task<base::Result<SyncSignalStore>> SignalProtocol::load_sync_store(const SignalStore& store) {
  // The library's callbacks are synchronous and cannot wait for the pool, so they are served from
  // this copy. A caller that means to write it back has to hold the store lock from here until
  // flush_sync_store, or changes made in between would be overwritten.
  SyncSignalStore sync;
  std::optional<SecretBytes> pair;
  // Every row in one visit to the pool: the own row (its key pair split into the two keys),
  // then the four bulk reads.
  auto rows = co_await store.pool().run([&](SQLite::Database& db) -> base::Result<void> {
    namespace sql = tessarin_data::db::sql;
    using store::column_bytes;
    using store::column_secret;
    using store::column_u32;
    {
      sql::Prepared q(db,
                      "SELECT device_id, identity_key_pair FROM omemo_own WHERE account = ? AND "
                      "namespace = ?");
      sql::bind(*q, store.account(), store.ns());
      // A missing own row is no error here: the registration id and both identity keys keep their
      // initial values and the other tables are still read.
      if (q->executeStep()) {
        // Filled from device_id and not from the registration_id column; generate_identity uses
        // the same number for both.
        sync.registration_id = column_u32(*q, "device_id");
        pair.emplace(column_secret(*q, "identity_key_pair"));
      }
    }
    if (pair) {
      // Split on the connection's worker thread (never an event loop), which saves two
      // thread hand-offs per library run.
      auto protocol = SignalProtocol::create();
      if (!protocol) return std::move(protocol.error());
      auto split = protocol->split_identity_key_pair(pair->view());
      // The joined pair, private half included, is no longer needed once it is split, so it is
      // dropped before the error check and before the larger reads.
      pair.reset();
      if (!split) return std::move(split.error());
      sync.identity_public = std::move(split->first);
      sync.identity_private = std::move(split->second);
    }
    {
      sql::Prepared q(db,
                      "SELECT prekey_id, record FROM omemo_prekeys WHERE account = ? AND "
                      "namespace = ?");
      sql::bind(*q, store.account(), store.ns());
      // Rows go into maps by id, which lets the library look up a key without a further query.
      // Records are read as secrets because they contain private keys.
      while (q->executeStep())
        sync.pre_keys[column_u32(*q, "prekey_id")] = column_secret(*q, "record");
    }
    {
      sql::Prepared q(db,
                      "SELECT signed_prekey_id, record FROM omemo_signed_prekeys WHERE account = ? "
                      "AND namespace = ?");
      sql::bind(*q, store.account(), store.ns());
      while (q->executeStep()) {
        sync.signed_pre_keys[column_u32(*q, "signed_prekey_id")] = column_secret(*q, "record");
      }
    }
    {
      sql::Prepared q(db,
                      "SELECT contact_jid, device_id, record FROM omemo_sessions WHERE account = ? "
                      "AND namespace = ?");
      sql::bind(*q, store.account(), store.ns());
      while (q->executeStep()) {
        sync.sessions[{q->getColumn("contact_jid").getString(), column_u32(*q, "device_id")}] =
            column_secret(*q, "record");
      }
    }
    {
      sql::Prepared q(db,
                      "SELECT contact_jid, device_id, identity_key FROM omemo_identities WHERE "
                      "account = ? AND namespace = ?");
      sql::bind(*q, store.account(), store.ns());
      // Identities are keyed by JID and device like the sessions, but hold public keys, so they
      // are read as ordinary bytes.
      while (q->executeStep()) {
        sync.identities[{q->getColumn("contact_jid").getString(), column_u32(*q, "device_id")}] =
            column_bytes(*q, "identity_key");
      }
    }
    return base::ok();
  });
  if (!rows) co_return std::move(rows.error());
  co_return sync;
}

rt::Task<base::Result<void>> flush_sync_store(const SignalStore& store,
                                              const SyncSignalStore& sync) {
  // The identities to write, each once, in call order.
  std::vector<store_glue::DeviceKey> identities;
  {
    std::set<store_glue::DeviceKey> seen;
    for (const auto& key : sync.changed_identities) {
      // Skips keys that are no longer in the copy and repeats of a key already taken: the changes
      // A, B, A give A, B. Each remaining key can later be looked up with at() without throwing.
      if (!sync.identities.contains(key) || !seen.insert(key).second) continue;
      identities.push_back(key);
    }
  }
  // Pending labels are checked against the new keys before the transaction opens, so the
  // write lock is never held during the cryptography.
  struct LabelCandidate {
    store_glue::DeviceKey device;
    std::string label;
    std::string signature;
  };
  std::vector<LabelCandidate> candidates;
  // A message that brings no new identity skips this visit to the pool and leaves the list of
  // candidates empty.
  if (!identities.empty()) {
    auto pending = co_await store.pool().run(
        [&](SQLite::Database& db) -> base::Result<std::vector<LabelCandidate>> {
          std::vector<LabelCandidate> out;
          for (const auto& key : identities) {
            namespace sql = tessarin_data::db::sql;
            auto row = sql::first(
                db,
                "SELECT label_raw, label_sig FROM omemo_devices WHERE account = ? AND namespace = "
                "? AND contact_jid = ? AND device_id = ?",
                [](SQLite::Statement& r) {
                  return std::pair{sql::optional_text(r, 0), sql::optional_text(r, 1)};
                },
                store.account(), store.ns(), key.first, static_cast<std::int64_t>(key.second));
            // A label without its signature, or the reverse, cannot be checked and is left out; it
            // makes no error and does not hold up the identity.
            if (row && row->first && row->second) {
              out.push_back({key, *row->first, *row->second});
            }
          }
          return out;
        });
    if (!pending) co_return std::move(pending.error());
    candidates = std::move(*pending);
  }
  std::vector<label::LabelCheck> checks;
  for (const auto& c : candidates) {
    // Built from copies, as `candidates` is needed again in the transaction. The order is kept, so
    // accepted[i] is the verdict on candidates[i].
    checks.push_back({c.label, c.signature,
                      store::published_identity_key(true, sync.identities.at(c.device)),
                      c.device.second});
  }
  const std::vector<bool> accepted = co_await label::verify_each(std::move(checks));

  co_return co_await store.pool().transaction([&](SQLite::Database& db) -> base::Result<void> {
    std::set<store_glue::DeviceKey> handled;
    for (const auto& key : sync.changed_sessions) {
      // A session that changed several times is written once, in its final state: stored if the
      // copy still has it, deleted if the library removed it in the end.
      if (!handled.insert(key).second) continue;
      auto it = sync.sessions.find(key);
      if (it != sync.sessions.end()) {
        store::in_transaction::store_session(db, store, key.first, key.second, it->second.view());
      } else {
        store::in_transaction::delete_session(db, store, key.first, key.second);
      }
    }
    for (const auto& key : identities) {
      store::in_transaction::store_identity(db, store, key.first, key.second,
                                            sync.identities.at(key),
                                            store::OmemoDeviceTrust::NeedsReview);
      // Read again inside the transaction, because the row may have changed while the signatures
      // were being verified. The verdict counts only if device, text and signature are still those
      // that were checked; otherwise the label stays pending.
      auto pending = store::in_transaction::pending_label(db, store, key.first, key.second);
      if (!pending) continue;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (accepted[i] && c.device == key && c.label == pending->first &&
            c.signature == pending->second) {
          store::in_transaction::set_label(db, store, key.first, key.second, c.label);
          break;
        }
      }
    }
    // Deleted in the same transaction that stores the session built with them. Apart from each
    // other, a crash could leave a used key available or lose a key whose session was never saved.
    for (auto id : sync.removed_pre_keys) store::in_transaction::remove_prekey(db, store, id);
    return base::ok();
  });
}

// ---- sessions ----

base::Result<void> SignalProtocol::build_session_inner(bool omemo2, SyncSignalStore& store,
                                                       const std::string& contact,
                                                       const device::OmemoBundle& bundle) const {
  // Refused before any library call, with the contact in the text. An empty signature is also what
  // signature_of returns for a record that has none.
  if (bundle.signed_prekey_signature.empty()) {
    return base::fail("bundle for " + contact + " has an empty signed-prekey signature");
  }
  auto store_context = make_store_context(store);
  if (!store_context) return std::move(store_context.error());
  // Has to come before the draw, which would otherwise be asked for a number below 0.
  if (bundle.prekeys.empty()) return base::fail("bundle has no one-time pre-keys");
  // A random choice makes it less likely that two senders working from the same bundle use the
  // same one-time key, which the receiver can use only once.
  auto index = crypto::random_below(static_cast<std::uint32_t>(bundle.prekeys.size()));
  if (!index) return base::fail("random failed");
  const auto& [prekey_id, prekey_public] = bundle.prekeys[*index];
  // Decodes the three key forms. Legacy keys carry a type byte; OMEMO 2 identity keys are bare
  // Edwards points, the other OMEMO 2 keys bare Montgomery points. The conversion to the other
  // form is tried first purely as a test: if it fails, the bytes are refused without reaching the
  // library's decoder.
  auto decode = [&](std::span<const std::uint8_t> bytes, bool edwards,
                    const char* failure) -> base::Result<LibRef<ec_public_key>> {
    ec_public_key* raw = nullptr;
    int rc = 0;
    if (!omemo2) {
      rc = curve_decode_point(&raw, bytes.data(), bytes.size(), context_);
    } else if (edwards) {
      rc = crypto::edwards_to_montgomery(bytes)
               ? curve_decode_point_ed(&raw, bytes.data(), bytes.size(), context_)
               : -1;
    } else {
      rc = crypto::montgomery_to_edwards(bytes, false)
               ? curve_decode_point_mont(&raw, bytes.data(), bytes.size(), context_)
               : -1;
    }
    if (rc != 0) return base::fail(failure);
    return LibRef<ec_public_key>(raw);
  };
  auto prekey = decode(prekey_public, false, "decode pre_key public failed");
  if (!prekey) return std::move(prekey.error());
  auto signed_prekey =
      decode(bundle.signed_prekey_public, false, "decode signed_pre_key public failed");
  if (!signed_prekey) return std::move(signed_prekey.error());
  auto identity = decode(bundle.identity_key, true, "decode identity public failed");
  if (!identity) return std::move(identity.error());
  session_pre_key_bundle* bundle_raw = nullptr;
  // The OMEMO device id takes the place of the registration id, and the bundle's own device field
  // is 0. The session is not filed by that field but under the address built below, so the zero
  // does not mix up devices.
  const int created = session_pre_key_bundle_create(
      &bundle_raw, bundle.device_id, 0, prekey_id, prekey->get(), bundle.signed_prekey_id,
      signed_prekey->get(), bundle.signed_prekey_signature.data(),
      bundle.signed_prekey_signature.size(), identity->get());
  if (created != 0)
    return base::fail("session_pre_key_bundle_create failed: " + std::to_string(created));
  LibRef<session_pre_key_bundle> library_bundle(bundle_raw);
  const signal_protocol_address address = session_address(contact, bundle.device_id);
  session_builder* builder = nullptr;
  if (session_builder_create(&builder, store_context->get(), &address, context_) != 0) {
    return base::fail("session_builder_create failed");
  }
  std::unique_ptr<session_builder, decltype(&session_builder_free)> owned_builder(
      builder, &session_builder_free);
  // Selects the OMEMO 2 message format; without it the library uses its own default version. It
  // has to be set before the bundle is processed, because the session is created during that call.
  if (omemo2) session_builder_set_version(builder, 4);
  // Checks the signature of the signed prekey, agrees on the first keys and saves session and
  // identity through the callbacks. The changes are then in `store` but not yet in the database.
  const int processed = session_builder_process_pre_key_bundle(builder, library_bundle.get());
  if (processed != 0)
    return base::fail("process_pre_key_bundle failed: " + std::to_string(processed));
  return base::ok();
}

rt::Task<base::Result<void>> SignalProtocol::build_session(const SignalStore& store, bool omemo2,
                                                           std::string contact,
                                                           const device::OmemoBundle& bundle) {
  auto lock = co_await store.lock();
  if (!lock) co_return std::move(lock.error());
  auto sync = co_await load_sync_store(store);
  if (!sync) co_return std::move(sync.error());
  // The copy is captured by reference so that the changes made on the worker are visible here
  // afterwards; this coroutine keeps it alive while it waits. Contact and bundle are copied into
  // the job.
  auto work = [omemo2, &sync, contact, bundle]() -> base::Result<void> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->build_session_inner(omemo2, *sync, contact, bundle);
  };
  auto built = co_await run_on_worker<base::Result<void>>("omemo build-session task panicked: ",
                                                          std::move(work));
  // Returns without flushing, so a failed attempt leaves an existing session in the database
  // untouched.
  if (!built) co_return std::move(built.error());
  co_return co_await flush_sync_store(store, *sync);
}

namespace {
std::optional<std::pair<Bytes, std::uint32_t>> received_ratchet(const signal_message* message) {
  // Gives the sender's current ratchet key as 32 bare bytes together with the message counter.
  // Whatever is missing or has another length gives nullopt, so the extra information can be
  // absent without making the decryption fail.
  if (message == nullptr) return std::nullopt;
  ec_public_key* key = signal_message_get_sender_ratchet_key(message);
  if (key == nullptr) return std::nullopt;
  signal_buffer* raw = nullptr;
  if (ec_public_key_serialize_omemo(&raw, key) != 0 || raw == nullptr) {
    if (raw) signal_buffer_bzero_free(raw);
    return std::nullopt;
  }
  LibBuffer owned(raw);
  if (signal_buffer_len(raw) != 32) return std::nullopt;
  return std::pair{buffer_bytes(raw), signal_message_get_counter(message)};
}
}  // namespace

DecryptResult<DecryptedKey> SignalProtocol::decrypt_inner(bool omemo2, SyncSignalStore& store,
                                                          const std::string& sender,
                                                          std::uint32_t device,
                                                          std::span<const std::uint8_t> element,
                                                          bool prekey) const {
  auto store_context = make_store_context(store);
  if (!store_context) return std::unexpected(DecryptError(std::move(store_context.error())));
  const signal_protocol_address address = session_address(sender, device);
  session_cipher* cipher_raw = nullptr;
  if (session_cipher_create(&cipher_raw, store_context->get(), &address, context_) != 0) {
    return std::unexpected(DecryptError(base::fail("session_cipher_create failed")));
  }
  std::unique_ptr<session_cipher, decltype(&session_cipher_free)> cipher(cipher_raw,
                                                                         &session_cipher_free);
  // Has to match the format of the element: the version set here and the deserializer chosen below
  // both follow from omemo2.
  if (omemo2) session_cipher_set_version(cipher.get(), 4);
  signal_buffer* plain = nullptr;
  std::optional<std::pair<Bytes, std::uint32_t>> ratchet;
  int rc = 0;
  if (!prekey) {
    signal_message* raw = nullptr;
    const int parsed =
        omemo2 ? signal_message_deserialize_omemo(&raw, element.data(), element.size(), context_)
               : signal_message_deserialize(&raw, element.data(), element.size(), context_);
    if (parsed != 0) {
      return std::unexpected(DecryptError(base::fail("signal_message_deserialize failed")));
    }
    LibRef<signal_message> message(raw);
    // Taken from the parsed message before decryption, so it describes what the sender wrote and
    // does not depend on the session.
    if (omemo2) ratchet = received_ratchet(message.get());
    rc = session_cipher_decrypt_signal_message(cipher.get(), message.get(), nullptr, &plain);
  } else {
    pre_key_signal_message* raw = nullptr;
    // The OMEMO 2 form is given the sender's device id as an argument, in the place of a
    // registration id, whereas the legacy form is parsed from its bytes alone.
    const int parsed =
        omemo2 ? pre_key_signal_message_deserialize_omemo(&raw, element.data(), element.size(),
                                                          device, context_)
               : pre_key_signal_message_deserialize(&raw, element.data(), element.size(), context_);
    if (parsed != 0) {
      return std::unexpected(DecryptError(base::fail("pre_key_signal_message_deserialize failed")));
    }
    LibRef<pre_key_signal_message> message(raw);
    if (omemo2)
      ratchet = received_ratchet(pre_key_signal_message_get_signal_message(message.get()));
    rc =
        session_cipher_decrypt_pre_key_signal_message(cipher.get(), message.get(), nullptr, &plain);
    // Logged here, while the message is still alive, because the returned error holds just the
    // code. The ids show which of our keys the sender picked, for instance one that has already
    // been used up.
    if (rc != 0) {
      base::log::warn(kSessionLogTarget,
                      "OMEMO prekey decrypt rc={} from {}/{}: pre_key_id={} signed_pre_key_id={} "
                      "registration_id={}",
                      rc, sender, device, pre_key_signal_message_get_pre_key_id(message.get()),
                      pre_key_signal_message_get_signed_pre_key_id(message.get()),
                      pre_key_signal_message_get_registration_id(message.get()));
    }
  }
  // The library's code is kept as a SessionCipherError, apart from the setup and parsing failures
  // above, so a caller can react to a particular code.
  if (rc != 0) {
    if (plain) signal_buffer_bzero_free(plain);
    return std::unexpected(DecryptError(SessionCipherError{rc}));
  }
  LibBuffer owned(plain);
  return DecryptedKey{buffer_secret(plain), std::move(ratchet)};
}

// Decrypts on a copy that is dropped afterwards. The ratchet step and the removal of a prekey
// happen in that copy alone, so the same element can still be decrypted for real later. No lock is
// taken, as nothing is written; the result reflects the rows at the time of loading.
rt::Task<DecryptResult<DecryptedKey>> SignalProtocol::decrypt_probe(const SignalStore& store,
                                                                    bool omemo2, std::string sender,
                                                                    std::uint32_t device,
                                                                    Bytes element, bool prekey) {
  auto sync = co_await load_sync_store(store);
  if (!sync) co_return std::unexpected(DecryptError(std::move(sync.error())));
  auto work = [omemo2, &sync, &sender, device, &element, prekey]() -> DecryptResult<DecryptedKey> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::unexpected(DecryptError(std::move(protocol.error())));
    return protocol->decrypt_inner(omemo2, *sync, sender, device, element, prekey);
  };
  co_return co_await run_on_worker<DecryptResult<DecryptedKey>>(
      "omemo decrypt-probe task panicked: ", std::move(work));
}

rt::Task<DecryptResult<DecryptedKey>> SignalProtocol::decrypt_with_erased(
    const SignalStore& store, bool omemo2, std::string sender, std::uint32_t device, Bytes element,
    bool prekey, std::move_only_function<base::Result<void>(const SecretBytes&)> step) {
  // Held until the return, across load, decryption, write-back and replenishing, so another holder
  // of the lock cannot load the old session in between.
  auto lock = co_await store.lock();
  if (!lock) co_return std::unexpected(DecryptError(std::move(lock.error())));
  auto sync = co_await load_sync_store(store);
  if (!sync) co_return std::unexpected(DecryptError(std::move(sync.error())));
  auto work = [omemo2, &sync, &sender, device, &element, prekey,
               &step]() -> DecryptResult<DecryptedKey> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::unexpected(DecryptError(std::move(protocol.error())));
    auto decrypted = protocol->decrypt_inner(omemo2, *sync, sender, device, element, prekey);
    if (!decrypted) return decrypted;
    // Runs on the worker after the key is decrypted and before anything is written, so it can
    // still turn the outcome into a failure. If it does, the stored session has not moved on and
    // the same element can be tried again, unless a one-time prekey was used.
    auto stepped = step(decrypted->key);
    if (!stepped) return std::unexpected(DecryptError(std::move(stepped.error())));
    return decrypted;
  };
  auto outcome = co_await worker_outcome<DecryptResult<DecryptedKey>>(
      "omemo decrypt task panicked: ", std::move(work));
  // A worker that did not finish leaves the copy in an unknown state: nothing is written.
  if (!outcome) co_return std::unexpected(DecryptError(std::move(outcome.error())));
  auto result = std::move(*outcome);
  // A failure normally ends here without a write. If the library has already removed a one-time
  // prekey, the copy is written all the same, so a prekey message that was decrypted but refused
  // by `step` does use up its key.
  if (!result && sync->removed_pre_keys.empty()) co_return result;
  // On success the write has to work before the key is handed out; otherwise the caller would get
  // a message key while the database still holds the session from before it.
  auto flushed = co_await flush_sync_store(store, *sync);
  if (!flushed) co_return std::unexpected(DecryptError(std::move(flushed.error())));
  // As many new prekeys are made as were used, typically 1 for a prekey message and 0 for others,
  // in which case the next call returns at once.
  const auto used = static_cast<std::uint32_t>(sync->removed_pre_keys.size());
  auto replenished = co_await generate_and_store_prekeys(store, omemo2, used);
  // Only logged: the message is already decrypted and its session saved, so a smaller stock of
  // prekeys is no reason to withhold it.
  if (!replenished) {
    base::log::warn(kSessionLogTarget, "OMEMO {}: prekey replenish failed: {}", store.ns(),
                    replenished.error().to_string());
  }
  co_return result;
}

// ---- encryption ----

base::Result<EncryptedKeyMessage> SignalProtocol::encrypt_inner(
    bool omemo2, SyncSignalStore& store, const std::string& contact, std::uint32_t device,
    std::span<const std::uint8_t> plaintext) const {
  auto store_context = make_store_context(store);
  if (!store_context) return std::move(store_context.error());
  const signal_protocol_address address = session_address(contact, device);
  session_cipher* cipher_raw = nullptr;
  if (session_cipher_create(&cipher_raw, store_context->get(), &address, context_) != 0) {
    return base::fail("session_cipher_create failed");
  }
  std::unique_ptr<session_cipher, decltype(&session_cipher_free)> cipher(cipher_raw,
                                                                         &session_cipher_free);
  if (omemo2) session_cipher_set_version(cipher.get(), 4);
  ciphertext_message* raw = nullptr;
  // Moves the sender chain of the copy one step on. The caller has to save that copy before the
  // message leaves, as encrypt_batch does. A device without a session gives an error code here;
  // none is built on the way.
  const int rc = session_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), &raw);
  if (rc != 0) return base::fail("session_cipher_encrypt failed: " + std::to_string(rc));
  LibRef<ciphertext_message> message(raw);
  // The buffer belongs to the message and is copied, not freed. The flag beside it is true while
  // the session is still unanswered and tells the receiver which parser to use.
  signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
  return EncryptedKeyMessage{ciphertext_message_get_type(message.get()) == CIPHERTEXT_PREKEY_TYPE,
                             serialized ? buffer_bytes(serialized) : Bytes()};
}

rt::Task<base::Result<std::vector<base::Result<EncryptedKeyMessage>>>>
SignalProtocol::encrypt_batch(const SignalStore& store, std::vector<EncryptTarget> targets,
                              Bytes plaintext, bool omemo2) {
  using Results = std::vector<base::Result<EncryptedKeyMessage>>;
  // Nothing to encrypt, so neither the lock nor the full load is spent on it.
  if (targets.empty()) co_return Results{};
  auto lock = co_await store.lock();
  if (!lock) co_return std::move(lock.error());
  auto sync = co_await load_sync_store(store);
  if (!sync) co_return std::move(sync.error());
  SecretBytes secret_plain(plaintext);
  // Clears this coroutine's parameter once the secret copy exists. A caller that passed a copy
  // still has its own bytes to look after.
  std::fill(plaintext.begin(), plaintext.end(), 0);
  auto work = [omemo2, &sync, &targets, &secret_plain]() -> base::Result<Results> {
    Results results;
    auto protocol = SignalProtocol::create();
    // One result per target in the order of the targets, so callers can match them by position. A
    // device that fails puts its error in its own slot and the others go on; if no context can be
    // made, each slot gets that error.
    for (const auto& [contact, device] : targets) {
      if (!protocol) {
        results.push_back(base::fail("omemo signal context: " + protocol.error().to_string()));
      } else {
        results.push_back(
            protocol->encrypt_inner(omemo2, *sync, contact, device, secret_plain.view()));
      }
    }
    return results;
  };
  auto results = co_await run_on_worker<base::Result<Results>>("omemo encrypt task panicked: ",
                                                               std::move(work));
  if (!results) co_return std::move(results.error());
  // Saved before the messages are returned. If they were sent first and the program stopped, the
  // next start would load the old chain and encrypt something else with a message key already
  // used. A failed write therefore withholds the whole batch.
  auto flushed = co_await flush_sync_store(store, *sync);
  if (!flushed) co_return std::move(flushed.error());
  co_return std::move(*results);
}

rt::Task<base::Result<EncryptedKeyMessage>> SignalProtocol::encrypt(const SignalStore& store,
                                                                    std::string contact,
                                                                    std::uint32_t device,
                                                                    Bytes plaintext, bool omemo2) {
  std::vector<EncryptTarget> targets{{contact, device}};
  auto results = co_await encrypt_batch(store, std::move(targets), std::move(plaintext), omemo2);
  if (!results) co_return std::move(results.error());
  // Keeps back() below from being called on an empty vector. With one target there is one result,
  // which may itself be an error for that device.
  if (results->empty()) {
    co_return base::fail("omemo encrypt produced no result for " + contact + "/" +
                         std::to_string(device));
  }
  co_return std::move(results->back());
}

rt::Task<base::Result<std::optional<std::string>>> own_fingerprint(const SignalStore& store) {
  auto loading = store.load_own_identity_key_pair();
  auto pair = co_await std::move(loading);
  if (!pair) co_return std::move(pair.error());
  // No own identity yet is a normal state and gives an empty optional, not an error.
  if (!*pair) co_return std::nullopt;
  auto protocol = SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto key = protocol->identity_public_encoded(store.omemo2(), (*pair)->view());
  if (!key) co_return std::move(key.error());
  std::span<const std::uint8_t> bare(*key);
  // A legacy key has 33 bytes, the type byte 0x05 and the key; removing it leaves 32, the length
  // an OMEMO 2 key has from the start. The size is tested as well, because a bare key may happen
  // to begin with 0x05 and must not lose that byte.
  if (bare.size() == 33 && bare.front() == 0x05) bare = bare.subspan(1);
  co_return store::canonical_fingerprint(bare);
}

}  // namespace tessarin_crypto::omemo::session
