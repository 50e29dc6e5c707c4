// Sessions opened ahead of need, so that a later send or decryption does not wait for bundles:
// the missing ones to given devices of a contact, those of the contact's whole device list, and
// the one a legacy message arrived without. Per-device problems are logged and the others go on.

#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

constexpr auto kBuildWait = std::chrono::seconds(20);

// One device's preparation under its own time limit, on copies of the manager and the store so
// that it does not depend on the caller's frame.
rt::Task<base::Result<void>> build_bounded(OmemoManager manager, SignalStore store,
                                           std::string contact, std::uint32_t device,
                                           OmemoNamespace ns) {
  auto prepare = manager.prepare_current_session(store, contact, device, ns);
  auto bounded = co_await rt::timeout(std::move(prepare), kBuildWait);
  if (!bounded) {
    co_return base::fail("session build timed out for " + device_text(contact, device));
  }
  co_return std::move(*bounded);
}

}  // namespace

rt::Task<void> OmemoManager::build_sessions(std::string contact, std::vector<std::uint32_t> devices,
                                            OmemoNamespace ns) {
  if (devices.empty()) co_return;
  const std::string_view uri = device::namespace_uri(ns);
  // The engine is made first: without it nothing is built and no bookkeeping runs.
  auto protocol = session::SignalProtocol::create();
  if (!protocol) {
    base::log::warn(kManagerLogTarget, "OMEMO {} session build: signal init failed: {}", uri,
                    protocol.error().message());
    co_return;
  }
  const SignalStore store = this->store(ns);
  auto own = co_await store.load_own_device_id();
  const std::optional<std::uint32_t> own_device = own ? *own : std::nullopt;
  const bool own_account = contact == account_;

  std::vector<std::uint32_t> missing;
  for (std::uint32_t device : devices) {
    if (own_account && own_device == device) continue;
    auto has = co_await store.has_session(contact, device);
    if (!has) {
      base::log::warn(kManagerLogTarget, "OMEMO {} session check {} failed: {}", uri,
                      device_text(contact, device), has.error().message());
      continue;
    }
    if (!*has) missing.push_back(device);
  }

  if (!missing.empty()) {
    std::vector<rt::Task<base::Result<void>>> preparations;
    preparations.reserve(missing.size());
    for (std::uint32_t device : missing) {
      preparations.push_back(build_bounded(*this, store, contact, device, ns));
    }
    auto results = co_await run_all_in_order(std::move(preparations));
    // One after the other, so that the key transports leave in the order of the devices.
    for (std::size_t i = 0; i < missing.size(); ++i) {
      const std::string who = device_text(contact, missing[i]);
      if (!results[i]) {
        base::log::warn(kManagerLogTarget, "OMEMO {} session build {} failed: {}", uri, who,
                        results[i].error().message());
        continue;
      }
      if (ns == OmemoNamespace::Omemo2) continue;
      auto sent = co_await send_legacy_key_transport(contact, missing[i]);
      if (!sent) {
        base::log::warn(kManagerLogTarget, "OMEMO legacy key transport {} failed: {}", who,
                        sent.error().message());
      }
    }
  }

  auto noticed = co_await record_pending_trust_notice(store, contact);
  if (!noticed) {
    base::log::warn(kManagerLogTarget, "OMEMO trust notice bookkeeping for {} failed: {}", contact,
                    noticed.error().to_string());
  }
}

rt::Task<void> OmemoManager::build_missing_sessions(std::string contact, OmemoNamespace ns) {
  const SignalStore store = this->store(ns);
  auto stored = co_await store.load_device_list(contact);
  std::vector<std::uint32_t> devices = stored ? std::move(*stored) : std::vector<std::uint32_t>();
  // The own account's list is always read anew; a contact's only when none is known.
  if (devices.empty() || contact == account_) {
    auto fetched = co_await load_device_list(contact, ns);
    if (fetched) devices = std::move(*fetched);
  }
  co_await build_sessions(std::move(contact), std::move(devices), ns);
}

rt::Task<base::Result<void>> OmemoManager::legacy_session_bootstrap(std::string sender,
                                                                    std::uint32_t device) {
  const std::string who = device_text(sender, device);
  base::log::warn(kManagerLogTarget, "OMEMO legacy message from {} with no session; building one",
                  who);
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  auto prepared = co_await prepare_current_session(store, sender, device, OmemoNamespace::Legacy);
  if (!prepared) {
    co_return base::fail("OMEMO legacy message from " + who +
                         " has no session, and building one failed: " + prepared.error().message());
  }
  auto sent = co_await send_legacy_key_transport(sender, device);
  if (!sent) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy key transport to {} failed: {}", who,
                    sent.error().message());
  }
  co_return base::fail("OMEMO legacy message from " + who +
                       " arrived with no session (session established; the next message should "
                       "decrypt)");
}

}  // namespace tessarin_crypto::omemo::manager
