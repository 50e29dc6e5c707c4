// What reception asks of the own device's publication: the bundle refreshed after a prekey was
// used, and the re-announcement to a legacy sender that does not know the own device.

#include "base/log.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"

namespace tessarin_crypto::omemo::manager {

// Not available yet: the bundle is republished by the next publication pass.
rt::Task<void> refresh_after_prekey_use(OmemoManager&, std::uint32_t, device::OmemoNamespace ns,
                                        bool prekey) {
  if (prekey) {
    base::log::debug(kManagerLogTarget, "OMEMO {} bundle refresh after prekey use deferred",
                     device::namespace_uri(ns));
  }
  co_return;
}

// Not available yet: never granted, so that nothing below is reached.
bool claim_reannounce_grant(std::string_view, std::string_view, std::uint32_t) {
  return false;
}
void release_reannounce_grant(std::string_view, std::string_view, std::uint32_t) {}
rt::Task<bool> nudge_sender_device(OmemoManager&, std::string, std::uint32_t) {
  co_return false;
}
rt::Task<base::Result<void>> announce_own_legacy_device(OmemoManager&, std::uint32_t) {
  co_return base::ok();
}

}  // namespace tessarin_crypto::omemo::manager
