// The peers that the push helper program queued while it held the stream: each is told of the
// own device over legacy OMEMO once the session is back, and leaves the queue when told.

#include "base/log.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

namespace push_omemo = tessarin_data::db::push_omemo;

// Drains the account's stored announce queue one peer after the other. A row with a foreign JID
// goes through announce_to_peer, and it is deleted once that reports success; a row that failed
// stays stored for a later call. A queue that cannot be read is treated like an empty one and
// gives 0. The result counts the peers told, so three rows of which one fails give 2.
rt::Task<std::size_t> OmemoManager::announce_queued_peers() {
  auto loading = push_omemo::load_announce_queue(pool_, account_);
  auto queue = co_await std::move(loading);
  if (!queue || queue->empty()) co_return 0;
  base::log::info(kManagerLogTarget, "OMEMO announcing to {} queued peer(s)", queue->size());
  std::size_t told = 0;
  for (auto& peer : *queue) {
    auto announcing = announce_queued_peer(std::move(peer));
    if (co_await std::move(announcing)) ++told;
  }
  co_return told;
}

rt::Task<bool> OmemoManager::announce_queued_peer(push_omemo::AnnouncePeer peer) {
  // The own account's other devices learn of this one from the own device list.
  if (peer.peer_jid != account_) {
    auto announcing = announce_to_peer(peer.peer_jid);
    auto told = co_await std::move(announcing);
    if (!told) {
      base::log::warn(kManagerLogTarget, "OMEMO announce {} failed: {}", peer.peer_jid,
                      told.error().to_string());
      co_return false;
    }
    if (!*told) {
      base::log::warn(kManagerLogTarget, "OMEMO announce: {} not told about our device",
                      peer.peer_jid);
      co_return false;
    }
  }
  // Reached for the own JID too, whose row thus leaves without an announcement. A failed delete is
  // logged and the peer still counts as told, so its row can come up again on a later run.
  auto removing = push_omemo::remove_announce_peer(pool_, account_, peer.peer_jid, peer.ns);
  auto removed = co_await std::move(removing);
  if (!removed) {
    base::log::warn(kManagerLogTarget, "OMEMO announce dequeue {} failed: {}", peer.peer_jid,
                    removed.error().to_string());
  }
  co_return true;
}

rt::Task<base::Result<bool>> OmemoManager::announce_to_peer(std::string peer) {
  const SignalStore store = this->store(OmemoNamespace::Legacy);
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  auto reading = store.load_device_list(peer);
  auto stored = co_await std::move(reading);
  // An unreadable stored list is handled like an empty one. The fetch has to come before the
  // selection below, which asks the store and not the fetched value.
  if (!stored || stored->empty()) {
    auto fetching = fetch_device_list(peer, OmemoNamespace::Legacy);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::move(fetched.error());
  }
  auto selecting = store.devices_without_session(peer);
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::move(selected.error());
  // With no device left to reach the peer counts as told, which lets its row leave the queue.
  if (selected->empty()) co_return true;
  base::log::info(kManagerLogTarget,
                  "OMEMO legacy announcing device to {}: {} device(s) have no session", peer,
                  selected->size());
  // One failure turns the answer to false but does not end the loop: with two devices of which the
  // first fails, the second is still nudged and the peer stays queued.
  bool all = true;
  for (std::uint32_t device : *selected) {
    auto nudging = nudge_sender(peer, device);
    if (!co_await std::move(nudging)) all = false;
  }
  co_return all;
}

}  // namespace tessarin_crypto::omemo::manager
