// The own bundle assembled from the stored keys and published, on every publication pass and
// after a prekey message used one of the own one-time prekeys.

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// Builds the own bundle from the key store and publishes it. The stored records are loaded first,
// with one-time prekeys refilled if none are left, then handed to a worker that extracts the
// public parts. Publishing and the refresh after a used prekey both go through the same assembly,
// so what is published follows the store at that moment. This number is how many prekeys a refill
// creates.
constexpr std::uint32_t kBundleFreshPrekeys = 100;

using StoredRecords = std::vector<std::pair<std::uint32_t, secret::SecretBytes>>;

// The public parts of the stored keys in the namespace's form, read by the library on a worker.
base::Result<OmemoBundle> assemble_stored_bundle(bool omemo2, std::uint32_t own,
                                                 const secret::SecretBytes& pair,
                                                 const StoredRecords& signed_prekeys,
                                                 const StoredRecords& prekeys) {
  auto protocol = session::SignalProtocol::create();
  if (!protocol) return std::move(protocol.error());
  OmemoBundle bundle;
  bundle.device_id = own;
  auto identity = protocol->identity_public_encoded(omemo2, pair.view());
  if (!identity) return std::move(identity.error());
  bundle.identity_key = std::move(*identity);
  // The signed prekey with the highest id counts as the newest: of the ids 3, 7 and 5 it takes 7.
  // An empty store gives the end iterator, which must be checked before newest is used.
  const auto newest =
      std::ranges::max_element(signed_prekeys, {}, &StoredRecords::value_type::first);
  if (newest == signed_prekeys.end()) return base::fail("no signed prekey stored");
  auto spk = protocol->signed_prekey_public_from_record(omemo2, newest->second.view());
  if (!spk) return std::move(spk.error());
  // Taken from the same record as the public key above; a signature from another record would not
  // match the key, and peers would reject the bundle.
  auto signature = protocol->signed_prekey_signature_from_record(omemo2, newest->second.view());
  if (!signature) return std::move(signature.error());
  bundle.signed_prekey_id = newest->first;
  bundle.signed_prekey_public = std::move(*spk);
  bundle.signed_prekey_signature = std::move(*signature);
  for (const auto& [id, record] : prekeys) {
    // A record that cannot be read is skipped, so one bad prekey does not block the bundle: of 100
    // records with two unreadable, 98 are published. Having none left is an error.
    auto key = protocol->prekey_public_from_record(omemo2, record.view());
    if (key) bundle.prekeys.emplace_back(id, std::move(*key));
  }
  if (bundle.prekeys.empty()) return base::fail("no prekeys available to publish");
  return bundle;
}

}  // namespace

rt::Task<base::Result<OmemoBundle>> OmemoManager::bundle_from_store(std::uint32_t own_device_id,
                                                                    OmemoNamespace ns) {
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  const SignalStore store = this->store(ns);
  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair) co_return std::move(pair.error());
  if (!*pair) co_return base::fail("no own identity stored");
  auto signed_prekeys = co_await store.load_all_signed_prekeys();
  if (!signed_prekeys) co_return std::move(signed_prekeys.error());
  auto prekeys = co_await store.load_all_prekeys();
  if (!prekeys) co_return std::move(prekeys.error());
  // Refills only when a signed prekey exists, as the assembly would fail without one anyway. The
  // prekeys are read again afterwards, so that new and old ones reach the assembly in the same
  // form, as stored records.
  if (prekeys->empty() && !signed_prekeys->empty()) {
    auto generating =
        session::SignalProtocol::generate_and_store_prekeys(store, omemo2, kBundleFreshPrekeys);
    auto generated = co_await std::move(generating);
    if (!generated) co_return std::move(generated.error());
    prekeys = co_await store.load_all_prekeys();
    if (!prekeys) co_return std::move(prekeys.error());
  }
  // The key material is moved into the closure, so the worker owns what it reads and holds no
  // reference into this coroutine. The three loaded results are spent after this.
  auto assemble = [omemo2, own_device_id, pair = std::move(**pair),
                   signed_prekeys = std::move(*signed_prekeys), prekeys = std::move(*prekeys)] {
    return assemble_stored_bundle(omemo2, own_device_id, pair, signed_prekeys, prekeys);
  };
  // An exception from the worker becomes an ordinary error, so callers have one way of failure to
  // handle.
  try {
    auto assembling = rt::spawn_blocking(std::move(assemble));
    co_return co_await std::move(assembling);
  } catch (const std::exception& e) {
    co_return base::fail(std::string("omemo bundle task panicked: ") + e.what());
  }
}

rt::Task<base::Result<void>> OmemoManager::republish_bundle_from_store(std::uint32_t own_device_id,
                                                                       OmemoNamespace ns) {
  auto assembling = bundle_from_store(own_device_id, ns);
  auto bundle = co_await std::move(assembling);
  if (!bundle) co_return std::move(bundle.error());
  // Node and item id come from the same helpers that fetch_bundle uses, which keeps the published
  // place and the requested one in step.
  auto publishing =
      publish_open(device::bundle_node(ns, own_device_id), item_id_for_bundle(ns, own_device_id),
                   device::build_bundle(ns, *bundle), ns == OmemoNamespace::Omemo2);
  co_return co_await std::move(publishing);
}

// Swaps the published bundle for one built from the current store, so that peers are not offered a
// prekey that is already spent. It returns no error: a failed publish is logged and the decryption
// that called it goes on.
rt::Task<void> OmemoManager::refresh_bundle_after_prekey_use(std::uint32_t own_device_id,
                                                             OmemoNamespace ns, bool prekey_used) {
  if (!prekey_used) co_return;
  auto republishing = republish_bundle_from_store(own_device_id, ns);
  auto republished = co_await std::move(republishing);
  if (!republished) {
    base::log::warn(kManagerLogTarget, "OMEMO {} bundle refresh after prekey use failed: {}",
                    device::namespace_uri(ns), republished.error().to_string());
  }
}

}  // namespace tessarin_crypto::omemo::manager
