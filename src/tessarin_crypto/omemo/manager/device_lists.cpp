// Contacts' device lists: fetched from their publish-subscribe service and kept in the store,
// subscribed to for later changes, or read from the store alone.

#include <chrono>

#include "rt/time.hpp"
#include "tessarin_crypto/omemo/manager.hpp"

namespace tessarin_crypto::omemo::manager {

rt::Task<base::Result<std::vector<std::uint32_t>>> OmemoManager::fetch_device_list(
    std::string contact, OmemoNamespace ns) {
  // A copy, because the contact is still needed for the store and the error texts after the
  // request.
  std::optional<std::string> target = contact;
  auto asking =
      transport_->iq(std::move(target), wrap_items(device::device_list_node(ns)), IqKind::Get);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::move(answer.error());
  // A successful answer may still be empty. It says nothing about the devices, so the stored list
  // stays as it is.
  if (!*answer) {
    co_return base::fail("OMEMO device-list response for " + contact +
                         " carried no pubsub payload");
  }
  const xmpp::Element& response = **answer;
  const SignalStore store = this->store(ns);
  auto chosen = preferred_item_payload(response, "current");
  // A list of the other OMEMO version fails this check and ends in the error at the bottom,
  // without touching the store.
  if (chosen && is_device_list_payload(ns, chosen->second)) {
    auto entries = device::parse_device_list_entries(chosen->second, ns == OmemoNamespace::Omemo2);
    // The ids are taken out before the entries are moved into the store, and duplicates are kept.
    std::vector<std::uint32_t> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    // The store keeps the list for later sends; the answer stands whether or not it could.
    auto storing = store.replace_device_list_with_labels(contact, std::move(entries));
    (void)co_await std::move(storing);
    co_return ids;
  }
  // An existing node without items means the contact has no devices now, so the stored list is
  // cleared and the call succeeds.
  if (items_present_but_empty(response)) {
    auto storing = store.replace_device_list(contact, {});
    (void)co_await std::move(storing);
    co_return std::vector<std::uint32_t>{};
  }
  co_return base::fail("OMEMO device-list response for " + contact + " contained no usable list");
}

rt::Task<base::Result<std::vector<std::uint32_t>>> OmemoManager::load_device_list(
    std::string contact, OmemoNamespace ns) {
  auto fetch = fetch_device_list(contact, ns);
  // The limit spans the whole fetch, including the write to the store.
  auto bounded = co_await rt::timeout(std::move(fetch), std::chrono::seconds(20));
  if (!bounded) co_return base::fail("OMEMO device-list fetch timed out for " + contact);
  co_return std::move(*bounded);
}

rt::Task<void> OmemoManager::subscribe_device_list(std::string contact) {
  for (OmemoNamespace ns : {OmemoNamespace::Legacy, OmemoNamespace::Omemo2}) {
    auto subscribing = transport_->subscribe(contact, device::device_list_node(ns));
    (void)co_await std::move(subscribing);  // a refusal is no reason to skip the other
  }
}

rt::Task<std::vector<std::uint32_t>> OmemoManager::known_devices(std::string contact,
                                                                 OmemoNamespace ns) {
  const SignalStore store = this->store(ns);
  auto reading = store.load_device_list(std::move(contact));
  auto devices = co_await std::move(reading);
  // A failed read looks the same to the caller as a contact without known devices.
  if (!devices) co_return std::vector<std::uint32_t>{};
  co_return std::move(*devices);
}

}  // namespace tessarin_crypto::omemo::manager
