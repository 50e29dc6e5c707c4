// The first trust of a newly met identity, and the batches of unverified identities that the
// notice layer turns into chat notices.

#include "tessarin_crypto/omemo/manager.hpp"

namespace tessarin_crypto::omemo::manager {

rt::Task<base::Result<void>> OmemoManager::apply_discovery_trust(const SignalStore& store,
                                                                 std::string contact,
                                                                 std::uint32_t device,
                                                                 Bytes identity_key) {
  // The policy transaction keeps the contact's state current (grandfathering the devices in
  // use when Strict begins) and gives the effective mode.
  auto mode = co_await store.discovery_trust(trust_mode_, contact);
  if (!mode) co_return std::move(mode.error());
  const OmemoDeviceTrust initial = *mode == OmemoTrustMode::Strict
                                       ? OmemoDeviceTrust::NeedsReview
                                       : OmemoDeviceTrust::AutomaticallyTrusted;
  store::IdentityRef identity{std::move(contact), device, std::move(identity_key)};
  auto set = co_await store.set_identity_trust(std::move(identity), initial,
                                               tessarin_core::enums::OmemoTrustSource::Manual);
  if (!set) co_return std::move(set.error());
  co_return base::ok();
}

rt::Task<base::Result<void>> OmemoManager::record_pending_trust_notice(const SignalStore& store,
                                                                       std::string contact) {
  auto identities = co_await store.list_identities(contact);
  if (!identities) co_return std::move(identities.error());
  std::vector<store::TrustNoticeIdentity> unverified;
  for (auto& identity : *identities) {
    if (!identity.active) continue;
    if (identity.trust != OmemoDeviceTrust::AutomaticallyTrusted &&
        identity.trust != OmemoDeviceTrust::NeedsReview) {
      continue;
    }
    unverified.push_back({identity.device_id, std::move(identity.identity_key)});
  }
  auto mode = co_await store.effective_trust_mode(trust_mode_, contact);
  if (!mode) co_return std::move(mode.error());
  auto recorded =
      co_await store.record_trust_notice(std::move(contact), *mode, std::move(unverified));
  if (!recorded) co_return std::move(recorded.error());
  co_return base::ok();
}

}  // namespace tessarin_crypto::omemo::manager
