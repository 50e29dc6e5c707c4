/*
 * Applies pushed device lists one record at a time: store the list, bring the own device and the
 * sessions up to date when a transport is given, then raise the pending trust notices. The
 * pool-opening entry point only prepares what the other one works on. Trust events go out during
 * the loop, while changed JIDs are collected and announced after it.
 */
#include "tessarin_session/actor/omemo/devicelists.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "tessarin_crypto/omemo/device.hpp"
#include "tessarin_crypto/omemo/store.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/feedback.hpp"

namespace tessarin_session::actor::omemo {

namespace {

constexpr std::string_view kDevicelistsLogTarget = "tessarin_crypto::omemo::devices";

namespace events = tessarin_proto::events;
namespace crypto = tessarin_crypto::omemo;

void publish(const rt::Addr<events::EventBus>& bus, events::AppEvent event) {
  bus.do_send(events::PublishEvent::from(std::move(event)));
}

}  // namespace

rt::Task<void> persist_omemo_devicelists(
    std::string account, std::vector<tessarin_proto::engine::inbound::OmemoDevicelistRef> lists,
    rt::Addr<events::EventBus> bus, std::optional<ActorOmemoTransport> transport) {
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  if (!pool) co_return;
  // The pointer refers to the optional in this coroutine's frame, which lives until the await
  // below has finished.
  auto applying = apply_omemo_devicelists(std::move(*pool), std::move(account), std::move(lists),
                                          std::move(bus), transport ? &*transport : nullptr);
  co_await std::move(applying);
}

rt::Task<void> apply_omemo_devicelists(
    tessarin_data::db::Pool pool, std::string account,
    std::vector<tessarin_proto::engine::inbound::OmemoDevicelistRef> lists,
    rt::Addr<events::EventBus> bus, crypto::manager::OmemoTransport* transport) {
  std::optional<crypto::manager::OmemoManager> engine;
  // Without an engine the loop still stores and raises notices, but builds no sessions and
  // publishes no trust change.
  if (transport != nullptr) engine.emplace(account, pool, *transport);
  // In the order the JIDs first changed; each announced once.
  std::vector<std::string> changed;
  for (auto& record : lists) {
    const auto ns = record.omemo2 ? crypto::device::OmemoNamespace::Omemo2
                                  : crypto::device::OmemoNamespace::Legacy;
    const std::string_view ns_text = crypto::device::namespace_uri(ns);
    const bool own = record.contact == account;
    const crypto::store::SignalStore store(pool, account, std::string(ns_text));
    // An empty list is not written, so the devices stored earlier stay; the record still goes on
    // to the session step and the notices.
    if (!record.devices.empty()) {
      auto replacing = store.replace_device_list_with_labels(record.contact, record.devices);
      auto diff = co_await std::move(replacing);
      if (!diff) {
        base::log::warn(kDevicelistsLogTarget, "OMEMO devicelist push persist for {} failed: {}",
                        record.contact, diff.error().to_string());
        // Leaves the whole record: no sessions are built from a list that was not stored, and its
        // JID is not announced.
        continue;
      }
      // For the own account, {5} pushed over a stored {5} gives no difference and is not
      // announced; {5, 6} adds 6 and is. A contact's non-empty list counts even when equal.
      const bool differs = !diff->added.empty() || !diff->removed.empty() || diff->labels_changed;
      if ((!own || differs) &&
          std::find(changed.begin(), changed.end(), record.contact) == changed.end()) {
        changed.push_back(record.contact);
      }
      base::log::debug(kDevicelistsLogTarget, "OMEMO devicelist push: {} now has {} {} device(s)",
                       record.contact, record.devices.size(), ns_text);
    }
    if (engine) {
      if (own) {
        // The ids come from the push and not from the store, so an empty push hands over an empty
        // list.
        std::vector<std::uint32_t> listed;
        for (const auto& entry : record.devices) listed.push_back(entry.id);
        auto announcing = engine->announce_missing_own_device(ns, std::move(listed));
        co_await std::move(announcing);
      }
      auto building = engine->build_missing_sessions(record.contact, ns);
      co_await std::move(building);
      publish(bus, events::OmemoTrustChanged{.chat_id = record.contact});
    }
    auto noticing =
        tessarin_proto::feedback::persist_pending_trust_notices(store, record.contact, pool, bus);
    (void)co_await std::move(noticing);
  }
  for (auto& jid : changed) publish(bus, events::OmemoDevicesChanged{.jid = std::move(jid)});
}

}  // namespace tessarin_session::actor::omemo
