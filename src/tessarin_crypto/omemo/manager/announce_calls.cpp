// What reception asks of the own device's publication: the bundle refreshed after a prekey was
// used, and the re-announcement to a legacy sender that does not know the own device.

#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"

namespace tessarin_crypto::omemo::manager {

rt::Task<void> refresh_after_prekey_use(OmemoManager& manager, std::uint32_t own_device,
                                        device::OmemoNamespace ns, bool prekey) {
  auto refreshing = manager.refresh_bundle_after_prekey_use(own_device, ns, prekey);
  co_await std::move(refreshing);
}

bool claim_reannounce_grant(std::string_view account, std::string_view peer, std::uint32_t device) {
  return claim_reannounce(account, peer, device);
}
void release_reannounce_grant(std::string_view account, std::string_view peer,
                              std::uint32_t device) {
  release_reannounce(account, peer, device);
}
rt::Task<bool> nudge_sender_device(OmemoManager& manager, std::string peer, std::uint32_t device) {
  auto nudging = manager.nudge_sender(std::move(peer), device);
  co_return co_await std::move(nudging);
}
rt::Task<base::Result<void>> announce_own_legacy_device(OmemoManager& manager,
                                                        std::uint32_t own_device) {
  auto announcing =
      manager.announce_own_device(device::OmemoNamespace::Legacy, own_device, std::nullopt);
  co_return co_await std::move(announcing);
}

}  // namespace tessarin_crypto::omemo::manager
