// The OMEMO upkeep of each new connection (run_omemo_lifecycle of omemo.hpp): imported keys
// repaired, old decryption claims pruned, the own identity published in both versions, sessions
// to the account's other devices, peers queued by the push helper told of this device, owed
// heartbeats sent and broken legacy sessions repaired. Every step logs its own failure and the
// next one runs.

#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "rt/task.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_session/actor/omemo.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"

namespace tessarin_session::actor::omemo {
namespace {

namespace manager = tessarin_crypto::omemo::manager;
using tessarin_crypto::omemo::device::OmemoNamespace;

constexpr std::string_view kLifecycleLogTarget = "tessarin_session::actor::omemo";
constexpr std::int64_t kClaimMaxAge = 604800;
// Each loop below finishes its step for both versions, Legacy first, before the next step begins.
constexpr OmemoNamespace kBothVersions[] = {OmemoNamespace::Legacy, OmemoNamespace::Omemo2};

std::string ns_uri(OmemoNamespace ns) {
  return std::string(tessarin_crypto::omemo::device::namespace_uri(ns));
}

// Runs detached from the actor, so everything is taken by value: the transport lives in this
// coroutine's frame, where the engine refers to it until the last step ends.
rt::Task<void> lifecycle_run(std::string account, ActorOmemoTransport transport) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // The one failure that ends the run, because every later step works on this pool.
  if (!pool) {
    base::log::warn(kLifecycleLogTarget, "OMEMO lifecycle: db open failed: {}",
                    pool.error().to_string());
    co_return;
  }
  manager::OmemoManager engine(account, *pool, transport);
  // Any value switches the diagnostics on, the empty one included.
  const bool diagnostics = std::getenv("TESSARIN_OMEMO_DIAG") != nullptr;
  // Taken ahead of the publish loop so that the log can be compared with the "after publish"
  // entry.
  if (diagnostics) {
    auto diagnosing = engine.diagnose_bundles_node("before publish");
    co_await std::move(diagnosing);
  }
  for (const OmemoNamespace ns : kBothVersions) {
    const auto store = engine.store(ns);
    auto clamping = store.clamp_imported_prekey_privates();
    auto clamped = co_await std::move(clamping);
    // Three outcomes: a failure is a warning, a positive count is reported, and zero, with nothing
    // to repair, stays quiet. A failure here does not keep the prune below from running.
    if (!clamped) {
      base::log::warn(manager::kManagerLogTarget, "OMEMO {}: prekey clamp repair failed: {}",
                      ns_uri(ns), clamped.error().to_string());
    } else if (*clamped > 0) {
      base::log::info(manager::kManagerLogTarget,
                      "OMEMO {}: clamped {} imported prekey/signed-prekey private(s)", ns_uri(ns),
                      *clamped);
    }
    auto pruning = store.prune_decrypt_claims(kClaimMaxAge);
    // Only a failure is logged; the result of a successful prune is not looked at.
    if (auto pruned = co_await std::move(pruning); !pruned) {
      base::log::warn(manager::kManagerLogTarget, "OMEMO {}: decrypt-claim prune failed: {}",
                      ns_uri(ns), pruned.error().to_string());
    }
  }
  for (const OmemoNamespace ns : kBothVersions) {
    auto publishing = engine.publish_own_identity_ns(ns);
    // The versions are independent here: when Legacy fails to publish, Omemo2 is still tried.
    if (auto published = co_await std::move(publishing); !published) {
      base::log::warn(manager::kManagerLogTarget, "OMEMO publish ({}) failed: {}", ns_uri(ns),
                      published.error().to_string());
    }
  }
  if (diagnostics) {
    auto diagnosing = engine.diagnose_bundles_node("after publish");
    co_await std::move(diagnosing);
  }
  for (const OmemoNamespace ns : kBothVersions) {
    // The account is passed as its own contact. The call's outcome is not examined here, so a
    // problem in it does not hold up the peers and heartbeats that follow.
    auto building = engine.build_missing_sessions(account, ns);
    co_await std::move(building);
  }
  auto announcing = engine.announce_queued_peers();
  co_await std::move(announcing);
  auto beating = engine.send_pending_heartbeats();
  if (auto sent = co_await std::move(beating); !sent) {
    base::log::warn(kLifecycleLogTarget, "OMEMO pending heartbeat send failed: {}",
                    sent.error().to_string());
  } else if (*sent > 0) {
    base::log::info(kLifecycleLogTarget, "OMEMO sent {} pending heartbeats", *sent);
  }
  const auto legacy = engine.store(OmemoNamespace::Legacy);
  // Listed before the repair runs, as the sessions pending at that point are the total for the log
  // line below. The list is not handed to the repair, which makes its own selection, so a change
  // to this cutoff alters the reported total and not what gets repaired.
  auto listing = legacy.pending_session_repairs(legacy.now() - 86400);
  auto candidates = co_await std::move(listing);
  auto repairing = engine.repair_pending_sessions();
  if (auto repaired = co_await std::move(repairing); !repaired) {
    base::log::warn(kLifecycleLogTarget, "OMEMO pending session repair failed: {}",
                    repaired.error().to_string());
  } else if (candidates && !candidates->empty()) {
    base::log::info(kLifecycleLogTarget, "OMEMO repaired {}/{} pending legacy sessions", *repaired,
                    candidates->size());
  }
  if (diagnostics) {
    for (const OmemoNamespace ns : kBothVersions) {
      auto diagnosing = engine.diagnose_responder(ns);
      co_await std::move(diagnosing);
    }
  }
}

}  // namespace

void run_omemo_lifecycle(XmppActor& actor, ActorContext& ctx, const std::string& own_bare_jid) {
  // Checked in the actor's turn. What the task needs is moved into it, so it does not reach back
  // into the actor's state, and the caller does not wait for it to finish.
  std::optional<ActorOmemoTransport> transport = omemo_transport(actor);
  if (!transport) return;
  rt::spawn_detached(ctx.executor(), lifecycle_run(own_bare_jid, std::move(*transport)));
}

}  // namespace tessarin_session::actor::omemo
