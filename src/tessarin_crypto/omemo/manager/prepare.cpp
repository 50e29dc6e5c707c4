// Sessions that match what a device publishes: built when missing, kept while the bundle they
// came from is still the published one, replaced when the device is a new incarnation, rebuilt
// over a sending chain that grew too long, and reset on the user's request.

#include <chrono>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "xmpp/jid.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

using session::SignalProtocol;

// Applies to each bundle request separately, not to a whole reset.
constexpr auto kBundleWait = std::chrono::seconds(20);
// The lowest chain index that triggers a rebuild: 499 is kept, 500 is replaced.
constexpr std::uint32_t kExhaustedChain = 500;
// The least number of seconds between two rebuilds for one device: a repair 299 s ago blocks the
// next, one 300 s ago does not.
constexpr std::int64_t kChainRebuildGap = 300;

// The bundle's identity key in stored form, decoded by the library on the blocking pool.
rt::Task<base::Result<Bytes>> prepare_remote_identity(bool omemo2, Bytes key) {
  // Named, not a temporary of the co_await expression (GCC 12 would destroy it twice).
  auto decode = [omemo2, key = std::move(key)]() -> base::Result<Bytes> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->canonical_remote_identity(omemo2, key);
  };
  co_return co_await rt::spawn_blocking(std::move(decode));
}

rt::Task<base::Result<OmemoBundle>> prepare_fetch_bounded(OmemoManager& manager,
                                                          std::string contact, std::uint32_t device,
                                                          OmemoNamespace ns) {
  // Two results are nested here: the outer one tells whether the wait ran out, the inner one is
  // the fetch's own. The manager is held by reference and must outlive the task.
  auto fetch = manager.fetch_bundle(contact, device, ns);
  auto bounded = co_await rt::timeout(std::move(fetch), kBundleWait);
  if (!bounded)
    co_return base::fail("bundle request timed out for " + device_text(contact, device));
  co_return std::move(*bounded);
}

// Whether the session's sending chain is long enough to be replaced, and its index; an error
// when a read failed.
rt::Task<base::Result<std::optional<std::uint32_t>>> exhausted_sending_chain(
    const SignalStore& store, std::string contact, std::uint32_t device) {
  auto record = co_await store.load_session(contact, device);
  if (!record) co_return std::move(record.error());
  // An empty optional means there is nothing to rebuild. It is returned for a missing session, for
  // a record without a sending chain or with an index below the limit, and for a device repaired
  // too recently.
  if (!*record) co_return std::optional<std::uint32_t>();
  auto state = co_await sending_chain_state(std::move(**record));
  if (!state) co_return std::move(state.error());
  if (!*state || (*state)->first < kExhaustedChain) co_return std::optional<std::uint32_t>();
  auto last_repair = co_await store.last_repair_time(contact, device);
  if (!last_repair) co_return std::move(last_repair.error());
  // A device never repaired counts as repaired at time 0, so the gap has long passed and its first
  // rebuild is not held back.
  if (store.now() - last_repair->value_or(0) < kChainRebuildGap) {
    co_return std::optional<std::uint32_t>();
  }
  co_return std::optional<std::uint32_t>((*state)->first);
}

}  // namespace

// For example "b@x/42". Log lines and error texts use this form to name a device.
std::string device_text(std::string_view contact, std::uint32_t device) {
  return std::string(contact) + "/" + std::to_string(device);
}

// Takes the record by value and moves it into the closure, so the blocking thread owns the secret
// bytes it reads and borrows nothing from this frame.
rt::Task<base::Result<std::optional<std::pair<std::uint32_t, bool>>>> sending_chain_state(
    secret::SecretBytes record) {
  auto read = [record = std::move(
                   record)]() -> base::Result<std::optional<std::pair<std::uint32_t, bool>>> {
    auto protocol = SignalProtocol::create();
    if (!protocol) return std::move(protocol.error());
    return protocol->sender_chain_state(record.view());
  };
  co_return co_await rt::spawn_blocking(std::move(read));
}

// Any existing session is enough here: no bundle is requested and no marker compared, so a change
// in what the device publishes goes unnoticed on this path. Only a missing session leads to a
// fetch and a build.
rt::Task<base::Result<void>> OmemoManager::prepare_current_session(const SignalStore& store,
                                                                   std::string contact,
                                                                   std::uint32_t device,
                                                                   OmemoNamespace ns) {
  auto existed = co_await store.has_session(contact, device);
  if (!existed) co_return std::move(existed.error());
  if (*existed) co_return base::ok();
  auto bundle = co_await prepare_fetch_bounded(*this, contact, device, ns);
  if (!bundle) co_return std::move(bundle.error());
  co_return co_await prepare_current_session_from_bundle(store, std::move(contact), device,
                                                         std::move(*bundle), ns, false);
}

// Decides between keeping, marking, rebuilding and replacing a session by comparing the given
// bundle with the stored identity and marker. force only has an effect on an existing session
// whose identity is unchanged; in the other cases that get past the checks a build follows anyway.
rt::Task<base::Result<void>> OmemoManager::prepare_current_session_from_bundle(
    const SignalStore& store, std::string contact, std::uint32_t device, OmemoBundle bundle,
    OmemoNamespace ns, bool force) {
  const bool omemo2 = ns == OmemoNamespace::Omemo2;
  const std::string_view uri = device::namespace_uri(ns);
  // Session and identity are read before anything is written. The trust and notice steps at the
  // end depend on what was known beforehand, and invalidating or building can change those rows.
  auto existed = co_await store.has_session(contact, device);
  if (!existed) co_return std::move(existed.error());
  auto known = co_await store.load_identity(contact, device);
  if (!known) co_return std::move(known.error());
  // The published key has to be in stored form before it is compared with the stored identity;
  // otherwise a difference in encoding alone could look like a new identity.
  auto remote = co_await prepare_remote_identity(omemo2, bundle.identity_key);
  if (!remote) {
    co_return base::fail("decode remote identity public failed for " +
                         device_text(contact, device) + ": namespace=" + std::string(uri) +
                         " identity_len=" + std::to_string(bundle.identity_key.size()) + ": " +
                         remote.error().to_string());
  }
  // Holds the parts of a bundle that tell one incarnation from another. One-time prekeys are left
  // out, so a bundle that differs only in those still equals the marker.
  store::SessionBundleMarker marker{*remote, bundle.signed_prekey_id, bundle.signed_prekey_public};
  // Both flags are false when no identity is stored. A session found in that state takes the
  // invalidating path below, but then gets discovery trust and no notice.
  const bool same_identity = *known && **known == *remote;
  const bool identity_changed = *known && !same_identity;

  // Captures the frame by reference, so it must be awaited inside this function. The marker is
  // written only after the build succeeded; otherwise it could vouch for a session that was never
  // made from this bundle.
  auto build = [&]() -> rt::Task<base::Result<void>> {
    auto built = co_await session::SignalProtocol::build_session(store, omemo2, contact, bundle);
    if (!built) co_return std::move(built.error());
    co_return co_await store.store_session_bundle_marker(contact, device, marker);
  };

  if (*existed) {
    auto stored = co_await store.load_session_bundle_marker(contact, device);
    if (!stored) co_return std::move(stored.error());
    // With the same identity, four cases remain: forced means build over the session without
    // invalidating it; no marker means record this bundle and leave the session alone; an equal
    // marker means nothing to do; a different signed prekey replaces the session only in OMEMO 2.
    if (same_identity) {
      if (force) co_return co_await build();
      if (!*stored) co_return co_await store.store_session_bundle_marker(contact, device, marker);
      if (**stored == marker) co_return base::ok();
      // A changed signed prekey alone does not replace a legacy session.
      if (!omemo2) co_return base::ok();
    }
    base::log::debug(kManagerLogTarget,
                     "OMEMO remote device incarnation changed; invalidating session: jid={} "
                     "device={} namespace={} reason=identity-changed",
                     contact, device, uri);
    // The device kept its identity key when only its signed prekey changed: its identity row,
    // and the user's decision about it, stay.
    base::Result<void> invalidated = base::ok();
    if (same_identity) {
      invalidated = co_await store.invalidate_remote_session(contact, device);
    } else {
      invalidated = co_await store.invalidate_remote_device(contact, device);
    }
    if (!invalidated) co_return std::move(invalidated.error());
  }

  auto built = co_await build();
  if (!built) co_return std::move(built.error());
  // Tests the identity as read at the start, so discovery trust is applied only to a device that
  // had none. A changed identity does not get it here; it is recorded as a notice below.
  if (!*known) {
    auto trusted = co_await apply_discovery_trust(store, contact, device, *remote);
    if (!trusted) co_return std::move(trusted.error());
  }
  if (identity_changed) {
    // The notice stores the mode in effect for this contact at this moment, together with the
    // device and its new key.
    auto mode = co_await store.effective_trust_mode(trust_mode_, contact);
    if (!mode) co_return std::move(mode.error());
    std::vector<store::TrustNoticeIdentity> changed{{device, *remote}};
    auto noticed = co_await store.record_trust_notice(contact, *mode, std::move(changed));
    if (!noticed) co_return std::move(noticed.error());
  }
  co_return base::ok();
}

// The step before encrypting: an overlong sending chain is rebuilt from a fresh bundle, and
// otherwise the ordinary check for an existing session applies. A failed chain check is only
// logged, so it does not block sending. Once a rebuild has begun, its errors are returned.
rt::Task<base::Result<void>> OmemoManager::prepare_session_for_send(const SignalStore& store,
                                                                    std::string contact,
                                                                    std::uint32_t device,
                                                                    OmemoNamespace ns) {
  const std::string who = device_text(contact, device);
  auto exhausted = co_await exhausted_sending_chain(store, contact, device);
  if (!exhausted) {
    base::log::warn(kManagerLogTarget, "OMEMO {} chain check for {} failed: {}", store.ns(), who,
                    exhausted.error().to_string());
  } else if (*exhausted) {
    base::log::warn(kManagerLogTarget,
                    "OMEMO {} sending chain for {} reached {}; rebuilding over it", store.ns(), who,
                    **exhausted);
    // Recorded before the fetch on purpose of order: if the fetch then fails, the gap has already
    // begun, and a send within the next 300 s uses the existing session without asking for the
    // bundle again.
    auto recorded = co_await store.record_session_repair(contact, device);
    if (!recorded) co_return std::move(recorded.error());
    auto bundle = co_await prepare_fetch_bounded(*this, contact, device, ns);
    if (!bundle) co_return std::move(bundle.error());
    // force is needed because the bundle is often the very one the session came from, and an equal
    // marker would otherwise end the call without a rebuild.
    co_return co_await prepare_current_session_from_bundle(store, std::move(contact), device,
                                                           std::move(*bundle), ns, true);
  }
  co_return co_await prepare_current_session(store, std::move(contact), device, ns);
}

// Accepts a full or a bare JID; a string that does not parse is used as given. Devices are handled
// one after another, and a failure at one does not stop the rest, so two silent devices take about
// 40 s.
rt::Task<base::Result<void>> OmemoManager::reset_omemo2_sessions(std::string contact) {
  auto bare = xmpp::Jid::parse(contact);
  const std::string jid = bare ? bare->to_bare().str() : contact;
  auto devices = co_await load_device_list(jid, OmemoNamespace::Omemo2);
  if (!devices) co_return std::move(devices.error());
  if (devices->empty()) co_return base::fail("No OMEMO 2 devices found for " + jid);
  const SignalStore store = this->store(OmemoNamespace::Omemo2);
  std::size_t failures = 0;
  for (std::uint32_t device : *devices) {
    const std::string who = device_text(jid, device);
    auto bundle = co_await prepare_fetch_bounded(*this, jid, device, OmemoNamespace::Omemo2);
    base::Result<void> reset = base::ok();
    if (bundle) {
      reset = co_await prepare_current_session_from_bundle(store, jid, device, std::move(*bundle),
                                                           OmemoNamespace::Omemo2, true);
    } else {
      reset = std::move(bundle.error());
    }
    if (reset) continue;
    // A device that publishes no usable bundle is skipped and not counted. The reset therefore
    // succeeds even when this holds for the whole list.
    if (reset.error().has<UnusableBundle>()) {
      base::log::warn(kManagerLogTarget, "OMEMO 2 session reset skipped {}: {}", who,
                      reset.error().message());
    } else {
      ++failures;
      base::log::error(kManagerLogTarget, "OMEMO 2 session reset for {} failed: {}", who,
                       reset.error().message());
    }
    base::log::debug(kManagerLogTarget, "OMEMO 2 session reset for {}: {}", who,
                     reset.error().to_string());
  }
  // Reached after the whole list was tried, so sessions rebuilt before or after a failing device
  // stay rebuilt even though the call reports an error.
  if (failures > 0) {
    co_return base::fail("Could not reset OMEMO 2 sessions for " + std::to_string(failures) +
                         " devices");
  }
  co_return base::ok();
}

}  // namespace tessarin_crypto::omemo::manager
