// Ratchet heartbeats: an empty OMEMO 2 message to a peer device once one of its sending chains
// has run 53 messages past the last heartbeat for it (or reached 53 without one), so that the
// peer's ratchet moves on. Sent at once while decrypting, or later from the owed rows.

#include "base/log.hpp"
#include "tessarin_core/notify_seen.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/manager/internal.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::manager {

rt::Task<base::Result<void>> OmemoManager::send_omemo2_heartbeat(std::string peer,
                                                                 std::uint32_t device) {
  base::log::info(kManagerLogTarget, "OMEMO:2 heartbeat to {}", device_text(peer, device));
  const SignalStore store = this->store(OmemoNamespace::Omemo2);
  auto own = co_await store.load_own_device_id();
  if (!own) co_return std::move(own.error());
  if (!*own) co_return base::fail("no own OMEMO identity");
  auto protocol = session::SignalProtocol::create();
  if (!protocol) co_return std::move(protocol.error());
  // The existing session only: a heartbeat never builds one.
  Bytes zeros(32, 0);
  auto key = co_await session::SignalProtocol::encrypt(store, peer, device, std::move(zeros), true);
  if (!key) co_return std::move(key.error());
  std::vector<protocol::KeyGroup> groups{{peer, {{std::move(key->message), device, key->prekey}}}};
  xmpp::Element element = protocol::build_encrypted_two(**own, groups, std::nullopt);
  co_return co_await transport_->message(std::move(peer), std::move(element));
}

rt::Task<void> OmemoManager::record_ratchet_heartbeat(const SignalStore& store, std::string peer,
                                                      std::uint32_t device, Bytes ratchet_key,
                                                      std::uint32_t counter) {
  if (counter < store::kHeartbeatThreshold) co_return;
  const std::string who = device_text(peer, device);
  auto sent_counter = co_await store.record_ratchet_heartbeat(peer, device, ratchet_key, counter);
  if (!sent_counter) {
    base::log::warn(kManagerLogTarget, "OMEMO:2 heartbeat bookkeeping for {} failed: {}", who,
                    sent_counter.error().to_string());
    co_return;
  }
  const std::int64_t last = sent_counter->value_or(-1);
  // This message's counter decides, not the stored maximum.
  const bool due = last < 0 || static_cast<std::int64_t>(counter) - last >=
                                   static_cast<std::int64_t>(store::kHeartbeatThreshold);
  if (!due) co_return;
  auto sent = co_await send_omemo2_heartbeat(peer, device);
  if (sent)
    sent = co_await store.mark_heartbeat_sent(peer, device, std::move(ratchet_key), counter);
  if (!sent) {
    base::log::warn(kManagerLogTarget, "OMEMO:2 heartbeat to {} failed: {}", who,
                    sent.error().to_string());
  }
}

rt::Task<base::Result<void>> OmemoManager::send_pending_heartbeat(
    store::PendingHeartbeat heartbeat) {
  auto sent = co_await send_omemo2_heartbeat(heartbeat.contact_jid, heartbeat.device_id);
  if (!sent) co_return sent;
  const SignalStore store = this->store(OmemoNamespace::Omemo2);
  co_return co_await store.mark_heartbeat_sent(
      std::move(heartbeat.contact_jid), heartbeat.device_id, std::move(heartbeat.ratchet_key),
      heartbeat.seen_counter);
}

rt::Task<base::Result<std::size_t>> OmemoManager::send_pending_heartbeats() {
  const SignalStore store = this->store(OmemoNamespace::Omemo2);
  auto pending = co_await store.pending_ratchet_heartbeats();
  if (!pending) co_return std::move(pending.error());
  std::size_t count = 0;
  for (auto& heartbeat : *pending) {
    // Never while a decryption for the contact runs, here or in the push helper: it is owed
    // until a later run.
    auto lock =
        co_await tessarin_core::notify_seen::DecryptLock::try_acquire(heartbeat.contact_jid);
    if (!lock) {
      co_return base::fail("OMEMO heartbeat lock for " + heartbeat.contact_jid + ": " +
                           lock.error().to_string());
    }
    if (!*lock) continue;
    const std::string who = device_text(heartbeat.contact_jid, heartbeat.device_id);
    auto sent = co_await send_pending_heartbeat(std::move(heartbeat));
    if (sent) {
      ++count;
    } else {
      base::log::warn(kManagerLogTarget, "OMEMO:2 pending heartbeat to {} failed: {}", who,
                      sent.error().to_string());
    }
  }
  co_return count;
}

}  // namespace tessarin_crypto::omemo::manager
