// The publication pass of one namespace: the own identity, made when the account has none (with
// a device id that its published list does not hold yet), its signed prekeys kept healthy
// (OMEMO 2: re-signed when they lack the OMEMO 2 signature, replaced after 28 days and pruned
// after 56; legacy: a fresh one when the published bundle fails a trial session), the bundle
// published, the device-list node opened and the own device announced.

#include <limits>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

constexpr std::uint32_t kNewIdentityPrekeys = 100;
constexpr std::int64_t kRotateAfterSecs = 2419200;  // 28 days
constexpr std::int64_t kPruneAfterSecs = 4838400;   // 56 days
constexpr std::string_view kBundleCheckAccount = "bundle-check@local";

// Clamps instead of wrapping. The sum can leave the range at the top only when b is negative and
// at the bottom only when it is not, so the sign of b picks the limit: 0 minus the lowest int64
// gives the highest int64. A plain difference may still be negative, as when a creation time lies
// ahead of now.
std::int64_t publication_saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Runs `work` with a fresh library context on the blocking pool.
template <class T, class F>
rt::Task<base::Result<T>> publication_on_worker(F work) {
  // Owns the work, because it runs on another thread while the calling coroutine is suspended. The
  // context is made inside the job and passed by reference, so the work must not keep it beyond
  // its return.
  auto with_context = [work = std::move(work)]() mutable -> base::Result<T> {
    auto protocol = session::SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return work(*protocol);
  };
  // An exception derived from std::exception, thrown by the job or by starting it, becomes an
  // ordinary error here, so callers have just the Result to check.
  try {
    auto running = rt::spawn_blocking(std::move(with_context));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    co_return base::fail(std::string("omemo publication task panicked: ") + e.what());
  }
}

// Takes the identity key pair by value and moves it into the job. The caller picks the id: the
// same one to replace a record in place, a higher one to add a record.
rt::Task<base::Result<secret::SecretBytes>> publication_new_signed_prekey(secret::SecretBytes pair,
                                                                          std::uint32_t id) {
  auto regenerate = [pair = std::move(pair), id](const session::SignalProtocol& protocol) {
    return protocol.regenerate_signed_prekey_record(pair.view(), id);
  };
  auto running = publication_on_worker<secret::SecretBytes>(std::move(regenerate));
  co_return co_await std::move(running);
}

// Best effort: it returns nothing, and a record that fails is logged and passed over so that the
// remaining ones still get their turn. Without an own identity, or when the records cannot be
// loaded, it changes nothing.
rt::Task<void> repair_omemo2_signed_prekeys(const SignalStore& store) {
  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair || !*pair) co_return;
  auto records = co_await store.load_all_signed_prekeys();
  if (!records) co_return;
  for (const auto& [id, record] : *records) {
    auto read_signature =
        [record = record](const session::SignalProtocol& protocol) -> base::Result<bool> {
      // A signature that cannot be read counts as missing, just like an empty one, so both lead to
      // a new record.
      auto signature = protocol.signed_prekey_signature_from_record(true, record.view());
      return signature && !signature->empty();
    };
    auto reading = publication_on_worker<bool>(std::move(read_signature));
    auto signed_already = co_await std::move(reading);
    if (signed_already && *signed_already) continue;
    // The id stays the same, so the store call below writes under the existing key id instead of
    // adding a further one.
    auto regenerating = publication_new_signed_prekey(**pair, id);
    auto fresh = co_await std::move(regenerating);
    if (!fresh) {
      base::log::warn(kManagerLogTarget, "OMEMO:2 signed-prekey {} re-sign failed: {}", id,
                      fresh.error().to_string());
      continue;
    }
    auto stored = co_await store.store_signed_prekey(id, *fresh);
    if (!stored) {
      base::log::warn(kManagerLogTarget, "OMEMO:2 signed-prekey {} re-store failed: {}", id,
                      stored.error().to_string());
      continue;
    }
    base::log::info(kManagerLogTarget,
                    "OMEMO:2 re-signed signed prekey {} (was missing omemo signature)", id);
  }
}

// Adds the successor first and prunes last: if making or storing the new key fails, the old ones
// are all still there. Pruning happens only in a pass that rotates, so an expired row stays until
// then. An error from pruning is returned although the new key is already stored.
rt::Task<base::Result<void>> rotate_omemo2_signed_prekey(const SignalStore& store) {
  const std::int64_t now = store.now();
  auto newest = co_await store.newest_signed_prekey();
  if (!newest) co_return std::move(newest.error());
  // An empty table is no error here; the later bundle republish is what reports the missing key.
  if (!*newest) co_return base::ok();
  const auto [old_id, created] = **newest;
  // An age of 2419199 seconds returns here and 2419200 goes on to rotate. A creation time 1000
  // seconds in the future gives -1000 and also returns.
  if (publication_saturating_sub(now, created) < kRotateAfterSecs) co_return base::ok();
  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair) co_return std::move(pair.error());
  if (!*pair) co_return base::fail("no own OMEMO identity");
  // old_id + 1 would wrap to 0 at the highest 32-bit id, so rotation stops with an error instead.
  if (old_id == std::numeric_limits<std::uint32_t>::max()) {
    co_return base::fail("signed prekey ids exhausted");
  }
  auto regenerating = publication_new_signed_prekey(**pair, old_id + 1);
  auto fresh = co_await std::move(regenerating);
  if (!fresh) co_return std::move(fresh.error());
  auto stored = co_await store.store_signed_prekey(old_id + 1, *fresh);
  if (!stored) co_return std::move(stored.error());
  base::log::info(kManagerLogTarget, "OMEMO:2 rotated signed prekey {} to {}", old_id, old_id + 1);
  // The cutoff is a point in time, not an age: now minus 4838400. A key just rotated out at 28
  // days is well after it and stays, so messages that still refer to it can be read.
  auto pruned =
      co_await store.prune_signed_prekeys(publication_saturating_sub(now, kPruneAfterSecs));
  if (!pruned) co_return std::move(pruned.error());
  if (*pruned > 0) {
    base::log::info(kManagerLogTarget, "OMEMO:2 dropped {} expired signed prekeys", *pruned);
  }
  co_return base::ok();
}

// Whether a stranger can build a session from the bundle: tried in a throw-away database.
rt::Task<bool> validate_outbound_bundle(std::string account, OmemoBundle bundle) {
  // A failed step gives false, including opening the database or making the trial identity, and
  // the caller then makes a new signed prekey. The reason for the failure is not passed on.
  auto opened = co_await tessarin_data::db::open_in_memory();
  if (!opened) co_return false;
  const SignalStore check(*opened, std::string(kBundleCheckAccount),
                          std::string(device::kLegacyNs));
  // The trial identity plays the stranger. It needs its own keys to start a session, and one
  // prekey is enough because nobody answers it.
  auto generate = [](const session::SignalProtocol& protocol) {
    return protocol.generate_identity(false, 1);
  };
  auto generating = publication_on_worker<session::GeneratedIdentity>(generate);
  auto identity = co_await std::move(generating);
  bool usable = false;
  // The identity must be in the trial store before the session is built, since build_session gets
  // that store and not the identity itself.
  if (identity && co_await session::persist_generated_identity(check, *identity)) {
    auto building = session::SignalProtocol::build_session(check, false, account, bundle);
    auto built = co_await std::move(building);
    usable = built.has_value();
  }
  (void)co_await opened->close();
  co_return usable;
}

// A fresh legacy signed prekey when the published bundle would not let a stranger build a
// session (a bundle that cannot even be assembled fails the check too).
rt::Task<base::Result<void>> repair_legacy_signed_prekey(OmemoManager& manager,
                                                         const SignalStore& store) {
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  // Without a device id there is no bundle to test, and the first-publish path makes the signed
  // prekey along with the identity.
  if (!*own) co_return base::ok();
  auto assembling = manager.bundle_from_store(**own, OmemoNamespace::Legacy);
  auto bundle = co_await std::move(assembling);
  if (bundle) {
    auto validating = validate_outbound_bundle(manager.account(), std::move(*bundle));
    if (co_await std::move(validating)) co_return base::ok();
  }
  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair) co_return std::move(pair.error());
  if (!*pair) co_return base::fail("no own Legacy identity");
  auto records = co_await store.load_all_signed_prekeys();
  if (!records) co_return std::move(records.error());
  // The new id is one above the highest stored: rows 1 and 7 give 8, and an empty table gives 1.
  // Existing rows are left in place.
  std::uint32_t next = 1;
  if (!records->empty()) {
    const std::uint32_t highest =
        std::ranges::max_element(*records, {}, &decltype(records)::value_type::value_type::first)
            ->first;
    if (highest == std::numeric_limits<std::uint32_t>::max()) {
      co_return base::fail("signed prekey id exhausted");
    }
    next = highest + 1;
  }
  auto regenerating = publication_new_signed_prekey(**pair, next);
  auto fresh = co_await std::move(regenerating);
  if (!fresh) co_return std::move(fresh.error());
  co_return co_await store.store_signed_prekey(next, *fresh);
}

}  // namespace

// Runs in two ways. With a stored device id it repairs the keys and republishes, and failures
// there are logged so that the device is still announced. Without one it creates and publishes an
// identity, and any failure ends the pass before the announcement, so the list never names a new
// device whose bundle was not accepted.
rt::Task<base::Result<void>> OmemoManager::publish_own_identity_ns(OmemoNamespace ns) {
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  const std::string_view uri = device::namespace_uri(ns);
  const SignalStore store = this->store(ns);
  // A trial job that does nothing but get a context. If the library cannot start, the pass ends
  // here, before the store is changed or anything is sent.
  auto context_check = [](const session::SignalProtocol&) -> base::Result<bool> { return true; };
  auto checking = publication_on_worker<bool>(context_check);
  auto engine = co_await std::move(checking);
  if (!engine) co_return std::move(engine.error());
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());

  std::uint32_t own_device_id = 0;
  // Stays empty unless the list is fetched below, so the announcement can tell "not fetched or no
  // such node" from a list that was read and has no devices.
  std::optional<std::vector<std::uint32_t>> known;
  if (*own) {
    own_device_id = **own;
    if (omemo2) {
      // Re-signing goes before rotation, so keys that are kept beside a new one have their
      // signature too.
      co_await repair_omemo2_signed_prekeys(store);
      auto rotated = co_await rotate_omemo2_signed_prekey(store);
      if (!rotated) {
        base::log::warn(kManagerLogTarget, "OMEMO:2 signed-prekey rotation failed: {}",
                        rotated.error().to_string());
      }
    } else {
      auto repairing = repair_legacy_signed_prekey(*this, store);
      auto repaired = co_await std::move(repairing);
      if (!repaired) {
        base::log::warn(kManagerLogTarget, "OMEMO legacy signed-prekey repair failed: {}",
                        repaired.error().to_string());
      }
    }
    auto republishing = republish_bundle_from_store(own_device_id, ns);
    auto republished = co_await std::move(republishing);
    if (!republished) {
      base::log::warn(kManagerLogTarget, "OMEMO {} bundle republish failed: {}", uri,
                      republished.error().to_string());
    }
  } else {
    std::vector<std::uint32_t> taken;
    auto fetching = fetch_device_list(account_, ns);
    auto fetched = co_await std::move(fetching);
    if (fetched) {
      // The ids are copied before the list is moved into known, as both are needed: these for the
      // collision check, the other for the announcement.
      taken = *fetched;
      known = std::move(*fetched);
    } else if (!is_absent_node(fetched.error())) {
      // An absent node means that no ids are taken and the pass goes on. With any other failure
      // the taken ids are unknown, so no identity is made and a later pass can try again.
      co_return base::fail("OMEMO " + std::string(uri) + " own device-list fetch failed (" +
                           fetched.error().to_string() +
                           "); deferring the first publish so a new device id can be checked for "
                           "collisions");
    }
    std::optional<session::GeneratedIdentity> identity;
    // A collision throws away the whole identity and generates another, prekeys included, because
    // the device id comes with it. With 5 already taken, a generated 5 is dropped and the loop
    // runs again.
    while (!identity) {
      auto generating =
          session::SignalProtocol::generate_identity_async(omemo2, kNewIdentityPrekeys);
      auto generated = co_await std::move(generating);
      if (!generated) co_return std::move(generated.error());
      if (device_id_is_available(generated->device_id, taken)) identity = std::move(*generated);
    }
    // Saved before publishing, so that a peer can never use a bundle whose private keys are not
    // stored. If the publish then fails, the next pass finds the device id and takes the republish
    // path.
    auto persisted = co_await session::persist_generated_identity(store, *identity);
    if (!persisted) co_return std::move(persisted.error());
    own_device_id = identity->device_id;
    // Only public parts and the signature are copied into the bundle; the private keys stay in the
    // store.
    OmemoBundle bundle;
    bundle.device_id = identity->device_id;
    bundle.identity_key = identity->identity_public;
    bundle.signed_prekey_id = identity->signed_prekey_id;
    bundle.signed_prekey_public = identity->signed_prekey_public;
    bundle.signed_prekey_signature = identity->signed_prekey_signature;
    for (const auto& prekey : identity->prekeys) {
      bundle.prekeys.emplace_back(prekey.id, prekey.public_key);
    }
    auto publishing =
        publish_open(device::bundle_node(ns, own_device_id), item_id_for_bundle(ns, own_device_id),
                     device::build_bundle(ns, bundle), omemo2);
    auto published = co_await std::move(publishing);
    if (!published) co_return std::move(published.error());
  }
  // The result is dropped on purpose: a server that refuses the configuration does not keep the
  // device from being announced.
  auto opening = configure_node_open(device::device_list_node(ns), false);
  (void)co_await std::move(opening);
  auto announcing = announce_own_device(ns, own_device_id, std::move(known));
  co_return co_await std::move(announcing);
}

}  // namespace tessarin_crypto::omemo::manager
