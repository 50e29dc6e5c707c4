#pragma once

// Repair of legacy sessions whose ratchet drifted apart from the peer's: a failing device is
// marked, and its session rebuilt from a freshly fetched bundle (at once, or by the periodic
// sweep), followed by a key transport so that the peer moves to the new session too. Repairs
// are limited to one per device and hour; a device whose bundle could not be fetched waits a
// day for the sweep.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_crypto/omemo/manager.hpp"

namespace tessarin_crypto::omemo::manager {

enum class RepairOutcome : std::uint8_t { Repaired, RecentlyRepaired, NoBundle, RebuildFailed };

class LegacySessionRepairHandler {
 public:
  explicit LegacySessionRepairHandler(OmemoManager& manager);

  // A failure the engine reported with its result code; payload, envelope and store errors are
  // not repairable.
  static bool is_repairable(const base::Error& error);
  // Marks the device (not in Off mode) and in Immediate mode repairs it; true when the session
  // was repaired during this call.
  rt::Task<bool> handle(std::string contact, std::uint32_t device, const base::Error& error,
                        LegacyRepairMode mode);
  rt::Task<RepairOutcome> attempt(std::string contact, std::uint32_t device);
  rt::Task<void> note_failure(std::string contact, std::uint32_t device);
  rt::Task<base::Result<void>> rebuild(std::string contact, std::uint32_t device,
                                       OmemoBundle bundle);

 private:
  OmemoManager& manager_;
  SignalStore store_;
};

}  // namespace tessarin_crypto::omemo::manager
