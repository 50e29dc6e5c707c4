// Keeping the own device in the own device list (with its label signed by the own identity in
// OMEMO 2), and telling a legacy peer of the own device by sending it a key transport, at most
// once per ten minutes per peer device.

#include <chrono>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_crypto/omemo/label.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/session.hpp"
#include "tessarin_data/db/app_state.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// Keeps the published own device list in step with the stored device id and label, and publishes
// it only when the own entry is absent or, in OMEMO 2, its label differs or is unsigned. A
// notified list enters through announce_missing_own_device, which hands it to announce_own_device;
// that one joins the ids with stored labels, asks for a reason to publish and takes the new own
// entry from own_device_entry. Toward a legacy peer, nudge_sender ensures a session before it
// sends the key transport. It does not consult the re-announcement gate, so the interval binds
// only callers that claim a grant first. The grants sit in one process-wide map behind a mutex.
constexpr std::string_view kDevicesLogTarget = "tessarin_crypto::omemo::devices";
constexpr std::int64_t kReannounceIntervalSecs = 600;

// The separator byte keeps neighbouring fields apart. Without it, peer "b1" with device 2 and peer
// "b" with device 12 would both end in "b12" and share one grant.
std::string reannounce_key(std::string_view account, std::string_view peer, std::uint32_t device) {
  std::string key(account);
  key += '\x01';
  key += peer;
  key += '\x01';
  key += std::to_string(device);
  return key;
}

// The own device list's entries with the labels the store holds for them.
std::vector<device::OmemoDeviceEntry> announce_entries_for(
    const std::vector<std::uint32_t>& list,
    const std::vector<
        std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint32_t>>& rows) {
  // The list decides which devices appear and in what order: a stored row whose id is not listed
  // is dropped, and a listed id without a row gets an entry with no label.
  std::vector<device::OmemoDeviceEntry> entries;
  for (std::uint32_t id : list) {
    device::OmemoDeviceEntry entry{.id = id};
    for (const auto& [label, signature, row_id] : rows) {
      if (row_id != id) continue;
      entry.label = label;
      entry.label_signature = signature;
      break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Why the list must be published again, or none.
std::optional<std::string_view> announce_publish_reason(
    OmemoNamespace ns, std::uint32_t own, const std::vector<device::OmemoDeviceEntry>& entries,
    const std::optional<std::string>& current_label) {
  // The order matters: a missing own device is a reason in both versions, while the label checks
  // apply to OMEMO 2 alone.
  auto found = std::ranges::find(entries, own, &device::OmemoDeviceEntry::id);
  if (found == entries.end()) return "is missing our device";
  if (ns == OmemoNamespace::Legacy) return std::nullopt;
  // Both sides are optional, so two absent labels count as equal, and a published label with no
  // current one counts as stale.
  if (found->label != current_label) return "carries a stale label for our device";
  if (!found->label_signature) return "lost the signature on our device label";
  return std::nullopt;
}

std::string announce_ids_text(const std::vector<device::OmemoDeviceEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(entries[i].id);
  }
  return out + "]";
}

}  // namespace

ReannounceGate& REANNOUNCED() {
  // Allocated once and never deleted, so the mutex and map stay usable by code that still runs
  // during static destruction at exit.
  static ReannounceGate* gate = new ReannounceGate();
  return *gate;
}

bool claim_reannounce(std::string_view account, std::string_view peer, std::uint32_t device) {
  return claim_reannounce(account, peer, device, tessarin_core::time::now_unix());
}

bool claim_reannounce(std::string_view account, std::string_view peer, std::uint32_t device,
                      std::int64_t now) {
  const std::string key = reannounce_key(account, peer, device);
  ReannounceGate& gate = REANNOUNCED();
  // The lock spans both the lookup and the write, so of two simultaneous claims for one device
  // only one is granted.
  std::lock_guard lock(gate.mutex);
  if (auto found = gate.granted.find(key); found != gate.granted.end()) {
    // With a grant at 1000, a claim at 1599 is refused (599) and one at 1600 is granted (600); one
    // at 900 gives -100 and is refused too. A refusal leaves the stored time alone, so repeated
    // attempts do not prolong the wait.
    const std::int64_t since = now - found->second;
    if (since < kReannounceIntervalSecs) return false;  // also when the clock went back
  }
  gate.granted[key] = now;
  return true;
}

void release_reannounce(std::string_view account, std::string_view peer, std::uint32_t device) {
  const std::string key = reannounce_key(account, peer, device);
  ReannounceGate& gate = REANNOUNCED();
  std::lock_guard lock(gate.mutex);
  // Erasing a key that was never granted does nothing, so a release needs no matching claim.
  gate.granted.erase(key);
}

rt::Task<base::Result<void>> OmemoManager::announce_own_device(
    OmemoNamespace ns, std::uint32_t own_device_id,
    std::optional<std::vector<std::uint32_t>> known) {
  const std::string_view uri = device::namespace_uri(ns);
  std::vector<std::uint32_t> list;
  if (known) {
    // A list from the caller is taken as it stands and saves the network fetch.
    list = std::move(*known);
  } else {
    auto fetching = fetch_device_list(account_, ns);
    auto fetched = co_await std::move(fetching);
    if (fetched) {
      list = std::move(*fetched);
    } else if (!is_absent_node(fetched.error())) {
      base::log::warn(kManagerLogTarget,
                      "OMEMO {} own device-list fetch failed: {}; not publishing, retrying next "
                      "connect",
                      uri, fetched.error().to_string());
      // Without knowing the current list, publishing would replace it with one that lacks the
      // account's other devices. The caller sees success; the failure is only logged.
      co_return base::ok();
    }
  }
  const SignalStore store = this->store(ns);
  auto reading_rows = store.load_device_entries(account_);
  auto rows = co_await std::move(reading_rows);
  auto entries = announce_entries_for(list, rows ? *rows : decltype(rows)::value_type{});
  std::optional<std::string> current_label;
  if (ns == OmemoNamespace::Omemo2) {
    auto reading_label = tessarin_data::db::app_state::omemo_device_label(pool_);
    auto label = co_await std::move(reading_label);
    if (label) current_label = std::move(*label);
  }
  auto reason = announce_publish_reason(ns, own_device_id, entries, current_label);
  if (!reason) co_return base::ok();
  base::log::info(kManagerLogTarget, "OMEMO {} device list {}; republishing {} entries", uri,
                  *reason, entries.size());
  auto making = own_device_entry(ns, own_device_id);
  device::OmemoDeviceEntry own = co_await std::move(making);
  // An existing entry is updated in place, so the id is not listed twice: own device 9 leaves [5,
  // 9] as it is, while own device 7 turns it into [5, 9, 7].
  if (auto found = std::ranges::find(entries, own_device_id, &device::OmemoDeviceEntry::id);
      found != entries.end()) {
    found->label = own.label;
    found->label_signature = own.label_signature;
  } else {
    entries.push_back(std::move(own));
  }
  base::log::debug(kDevicesLogTarget, "OMEMO device list publish: jid={} namespace={} devices={}",
                   account_, uri, announce_ids_text(entries));
  // The whole list travels as one item, which is why the other devices' entries go out along with
  // the own one.
  auto publishing = publish_open(device::device_list_node(ns), std::string("current"),
                                 device::build_device_list_entries(ns, entries), false);
  co_return co_await std::move(publishing);
}

rt::Task<void> OmemoManager::announce_missing_own_device(OmemoNamespace ns,
                                                         std::vector<std::uint32_t> listed) {
  const SignalStore store = this->store(ns);
  auto own = co_await store.load_own_device_id();
  if (!own) {
    base::log::warn(kManagerLogTarget, "OMEMO own devicelist re-announce failed: {}",
                    own.error().to_string());
    co_return;
  }
  // The read succeeded but the namespace has no own device yet, so there is nothing to announce.
  if (!*own) co_return;
  // An empty list is no list in hand: the announcement fetches the published one.
  std::optional<std::vector<std::uint32_t>> known;
  if (!listed.empty()) known = std::move(listed);
  auto announcing = announce_own_device(ns, **own, std::move(known));
  auto announced = co_await std::move(announcing);
  if (!announced) {
    base::log::warn(kManagerLogTarget, "OMEMO own devicelist re-announce failed: {}",
                    announced.error().to_string());
  }
}

// Falls back to an entry with the id alone whenever the identity, the label or the signature
// cannot be had, so a failure here does not stop the announcement.
rt::Task<device::OmemoDeviceEntry> OmemoManager::own_device_entry(OmemoNamespace ns,
                                                                  std::uint32_t own_device_id) {
  device::OmemoDeviceEntry entry{.id = own_device_id};
  const SignalStore store = this->store(ns);
  auto pair = co_await store.load_own_identity_key_pair();
  if (!pair || !*pair) co_return entry;
  auto reading_label = tessarin_data::db::app_state::omemo_device_label(pool_);
  auto label = co_await std::move(reading_label);
  if (!label) co_return entry;
  std::optional<std::string> signature;
  // The closure owns the key record and a copy of the label because it runs on a blocking thread;
  // the original label is still needed for the entry afterwards.
  auto sign = [record = std::move(**pair), text = *label]() -> std::optional<std::string> {
    auto protocol = session::SignalProtocol::create();
    if (!protocol) return std::nullopt;
    auto scalar = protocol->own_identity_private_scalar(record.view());
    if (!scalar) return std::nullopt;
    // Both copies are secret bytes: wiped when they go.
    return label::sign_label(scalar->view(), text);
  };
  try {
    auto signing = rt::spawn_blocking(std::move(sign));
    signature = co_await std::move(signing);
  } catch (const std::exception&) {
    signature.reset();
  }
  if (!signature) co_return entry;
  // Label and signature are set together, so this entry never carries a label without its
  // signature.
  entry.label = std::move(*label);
  entry.label_signature = std::move(signature);
  co_return entry;
}

rt::Task<bool> OmemoManager::nudge_sender(std::string peer, std::uint32_t device) {
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  const std::string who = device_text(peer, device);
  auto checking = store.has_session(peer, device);
  auto has = co_await std::move(checking);
  // A failed lookup is treated like a missing session, so preparation is tried in both cases.
  if (!has || !*has) {
    auto preparing = prepare_current_session(store, peer, device, OmemoNamespace::Legacy);
    // The result has two layers: the outer one is empty on timeout, the inner one holds the
    // outcome of the preparation. With the 10 s below, the two bounded steps take at most about 30
    // s.
    auto prepared = co_await rt::timeout(std::move(preparing), std::chrono::seconds(20));
    if (!prepared) {
      base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce session build {} timed out",
                      who);
      co_return false;
    }
    if (!*prepared) {
      base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce session build {}: {}", who,
                      prepared->error().to_string());
      co_return false;
    }
  }
  // Reached only with a session found or just prepared, since the key transport is sent over it.
  auto sending = send_legacy_key_transport(peer, device);
  auto sent = co_await rt::timeout(std::move(sending), std::chrono::seconds(10));
  if (!sent) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce key transport {} timed out", who);
    co_return false;
  }
  if (!*sent) {
    base::log::warn(kManagerLogTarget, "OMEMO legacy re-announce key transport {}: {}", who,
                    sent->error().to_string());
    co_return false;
  }
  co_return true;
}

}  // namespace tessarin_crypto::omemo::manager
