/*
 * Constructs a manager for one account and makes, on each request, a store bound to that account
 * and one namespace.
 */
#include "base/hex.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_crypto/omemo/manager.hpp"

namespace tessarin_crypto::omemo::manager {

// The transport is kept as a plain pointer, so it must outlive the manager and its copies.
OmemoManager::OmemoManager(std::string account, Pool pool, OmemoTransport& transport)
    : trust_mode_(tessarin_core::settings::omemo_trust_mode()),
      account_(std::move(account)),
      pool_(std::move(pool)),
      transport_(&transport) {}

SignalStore OmemoManager::store(OmemoNamespace ns) const {
  return SignalStore(pool_, account_, std::string(device::namespace_uri(ns)));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return base::hex::encode(bytes);
}

}  // namespace tessarin_crypto::omemo::manager
