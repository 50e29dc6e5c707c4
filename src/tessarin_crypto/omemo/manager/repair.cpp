/*
 * Turns a recorded decryption failure into a new session along two paths that meet in attempt:
 * handle marks the device and may go on at once, while repair_pending_sessions later takes marked
 * devices from the store. The attempt checks the time gap, fetches a bundle, rebuilds, records the
 * repair and sends the key transport, in that order. The store carries the state between the
 * paths; the handler holds only a reference to the manager, which must outlive it.
 */
#include "tessarin_crypto/omemo/manager/repair.hpp"

#include <chrono>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// In seconds, like the store's clock: a repair 3599 seconds ago still blocks the next one, a
// repair 3600 seconds ago does not.
constexpr std::int64_t kRepairGap = 3600;
constexpr std::int64_t kFailedFetchGap = 86400;
constexpr auto kRepairBundleWait = std::chrono::seconds(20);

}  // namespace

LegacySessionRepairHandler::LegacySessionRepairHandler(OmemoManager& manager)
    : manager_(manager), store_(manager.store(OmemoNamespace::Legacy)) {}

// Decides by the type of the marker carried in the error, never by its text.
bool LegacySessionRepairHandler::is_repairable(const base::Error& error) {
  return error.has<session::SessionCipherError>();
}

rt::Task<bool> LegacySessionRepairHandler::handle(std::string contact, std::uint32_t device,
                                                  const base::Error& error, LegacyRepairMode mode) {
  if (!is_repairable(error) || mode == LegacyRepairMode::Off) co_return false;
  // Marked before any attempt, so that a device whose immediate repair fails or is refused stays
  // on record for the sweep.
  auto marked = co_await store_.mark_session_failure(contact, device);
  if (!marked) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy deferred repair {}: {}",
                    device_text(contact, device), marked.error().to_string());
    co_return false;
  }
  if (mode == LegacyRepairMode::Deferred) co_return false;
  // Every outcome other than Repaired, including a refusal for being too recent, becomes false.
  co_return co_await attempt(std::move(contact), device) == RepairOutcome::Repaired;
}

rt::Task<RepairOutcome> LegacySessionRepairHandler::attempt(std::string contact,
                                                            std::uint32_t device) {
  const std::string who = device_text(contact, device);
  // A failed read and a device without a record both end as 0, which lets the repair go ahead.
  auto last = co_await store_.last_repair_time(contact, device);
  const std::int64_t last_repair = last ? last->value_or(0) : 0;
  // A clock that went backwards counts as too recent; a negative stored value never blocks.
  if (last_repair > 0 && store_.now() - last_repair < kRepairGap) {
    // With a stored time of 10000 and a clock at 9000, the difference of -1000 is below 3600, so
    // the attempt ends here.
    co_return RepairOutcome::RecentlyRepaired;
  }
  auto fetch = manager_.fetch_bundle(contact, device, OmemoNamespace::Legacy);
  // The result has two layers: the outer one is empty when the time ran out, the inner one carries
  // the fetch's own error.
  auto fetched = co_await rt::timeout(std::move(fetch), kRepairBundleWait);
  if (!fetched) {
    co_await note_failure(contact, device);
    co_return RepairOutcome::NoBundle;
  }
  if (!*fetched) {
    base::log::warn(kManagerLogTarget, "OMEMO {} session repair {} has no bundle: {}",
                    device::kLegacyNs, who, fetched->error().to_string());
    co_await note_failure(contact, device);
    co_return RepairOutcome::NoBundle;
  }
  auto rebuilt = co_await rebuild(contact, device, std::move(**fetched));
  if (!rebuilt) {
    base::log::warn(kManagerLogTarget, "OMEMO session rebuild {}: {}", who,
                    rebuilt.error().to_string());
    co_await note_failure(contact, device);
    co_return RepairOutcome::RebuildFailed;
  }
  // The new session is in place from here on, so a failing record or key transport is logged but
  // no longer changes the outcome.
  auto recorded = co_await store_.record_session_repair(contact, device);
  if (!recorded) {
    base::log::warn(kManagerLogTarget, "OMEMO session repair record {}: {}", who,
                    recorded.error().to_string());
  }
  auto sent = co_await manager_.send_legacy_key_transport(contact, device);
  if (!sent) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy key transport {}: {}", who,
                    sent.error().to_string());
  }
  co_return RepairOutcome::Repaired;
}

// Shared by failed fetches and failed rebuilds, so both hold off the sweep; attempt itself does
// not look at this record.
rt::Task<void> LegacySessionRepairHandler::note_failure(std::string contact, std::uint32_t device) {
  auto noted = co_await store_.record_failed_repair_fetch(contact, device);
  if (!noted) {
    base::log::warn(kManagerLogTarget, "OMEMO repair failure record {}: {}",
                    device_text(contact, device), noted.error().to_string());
  }
}

rt::Task<base::Result<void>> LegacySessionRepairHandler::rebuild(std::string contact,
                                                                 std::uint32_t device,
                                                                 OmemoBundle bundle) {
  co_return co_await manager_.prepare_current_session_from_bundle(
      store_, std::move(contact), device, std::move(bundle), OmemoNamespace::Legacy, true);
}

rt::Task<base::Result<std::size_t>> OmemoManager::repair_pending_sessions() {
  LegacySessionRepairHandler handler(*this);
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  // The argument is a cutoff: a fetch that failed after it keeps its device out of the list.
  auto pending = co_await store.pending_session_repairs(store.now() - kFailedFetchGap);
  if (!pending) co_return std::move(pending.error());
  std::size_t repaired = 0;
  // Devices are handled one after the other, so the waits add up: three that do not answer can
  // take 60 seconds.
  for (auto& row : *pending) {
    if (co_await handler.attempt(std::move(row.contact_jid), row.device_id) ==
        RepairOutcome::Repaired) {
      ++repaired;
    }
  }
  co_return repaired;
}

}  // namespace tessarin_crypto::omemo::manager
